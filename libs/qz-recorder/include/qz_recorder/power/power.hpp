#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velto_base/error.hpp"

// The power and session-end listener: the machine's sleep, wake and shutdown announcements turned
// into four callbacks of the application, on a thread of the listener's own. While the application
// gives a reason to be waited for (it is recording), the listener holds delay locks with the power
// manager, so sleep and shutdown wait until the segments are finished.
namespace qz_recorder::power {

// The application's handlers; each is called on the listener thread only, one at a time.
struct PowerCallbacks {
  std::function<void()> on_suspend;
  std::function<void()> on_resume;
  std::function<void()> on_end_session;
  // The reason to hold sleep and shutdown back, or none.
  std::function<std::optional<std::string>()> on_query_end_session;
};

// What a delay lock holds back.
enum class Hold { Sleep, Shutdown };

// A delay lock held with the power manager; dropping it lets the machine go on.
class DelayLock {
 public:
  virtual ~DelayLock() = default;
};

// The power manager's side the listener asks for locks (power_logind.cpp for logind).
class PowerManager {
 public:
  virtual ~PowerManager() = default;
  virtual velto_base::Result<std::unique_ptr<DelayLock>> take_delay_lock(Hold what,
                                                                         const std::string& why) = 0;
};

// The announcements the listener handles.
enum class PowerSignal {
  Suspending,         // the machine is about to sleep
  Woke,               // the machine woke (may come twice for one wake)
  ShuttingDown,       // the machine is going down
  ShutdownCancelled,  // a shutdown that was announced will not happen
};

// The platform-independent half of the listener: runs the callbacks for each announcement and
// keeps the delay locks in step with the application's reason. Used on one thread.
class Listener {
 public:
  Listener(PowerCallbacks callbacks, PowerManager& manager);

  void on_signal(PowerSignal signal);
  // Asks the application for its reason; takes both locks while there is one, drops them when
  // there is none. A lock that cannot be taken is asked for again at the next poll.
  void poll();

  bool holds(Hold what) const;

 private:
  void drop(Hold what);
  void call(const std::function<void()>& callback);

  PowerCallbacks callbacks_;
  PowerManager& manager_;
  std::unique_ptr<DelayLock> sleep_lock_;
  std::unique_ptr<DelayLock> shutdown_lock_;
  std::optional<std::string> held_reason_;
  bool warned_ = false;  // a failed lock was logged in this spell
};

struct ListenerOptions {
  // The bus the power manager is on; none: the system bus.
  std::optional<std::string> bus_address;
  // How often the application's reason is asked for.
  std::chrono::milliseconds poll_period{1000};
};

// A started listener thread (power_logind.cpp).
class RunningListener {
 public:
  virtual ~RunningListener() = default;
  // Waits up to `bound` until the listener is subscribed, or answers why it could not be.
  virtual velto_base::Status ready(std::chrono::milliseconds bound) = 0;
  // Ends the thread and waits for it.
  virtual void stop() = 0;
};

// Starts a listener thread "power-broadcast-listener" that connects to the power manager, then
// handles its announcements until stopped. A failure to connect is logged ("power listener failed;
// suspend/resume handling disabled: {:#}") and ends the thread; `ready` answers it.
velto_base::Result<std::unique_ptr<RunningListener>> start_listener(PowerCallbacks callbacks,
                                                                    ListenerOptions options = {});

// The application's one listener: the callbacks go into a process-wide slot filled once (a second
// call fails with "power listener already spawned", also after a failed thread start) and the
// thread runs on its own for the rest of the process.
velto_base::Status spawn_listener(PowerCallbacks callbacks, ListenerOptions options = {});

}  // namespace qz_recorder::power
