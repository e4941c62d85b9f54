#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "health/subscriber.hpp"
#include "qz_telemetry/sender/sender.hpp"
#include "watchdog/watchdog.hpp"

namespace app {

// How long the exit waits for a watchdog cycle that is running.
inline constexpr std::chrono::milliseconds kWatchdogStopBound{3000};

// The background activities of the setup that must end with the program: the recording watchdog
// (so no cycle restarts or re-hooks a source while the exit stops recording), the telemetry
// tasks and the clip-status subscriber (which would keep the async runtime from stopping). Any
// thread may call it.
class Background {
 public:
  Background() = default;
  ~Background() { stop(kWatchdogStopBound); }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // Keeps a started activity; one kept after stop() is stopped at once.
  void keep_watchdog(std::shared_ptr<watchdog::WatchdogControl> control);
  void keep_telemetry(qz_telemetry::sender::Tasks tasks);
  void keep_clip_subscriber(health::StopFlag stop);

  // Ends the watchdog, waiting up to `bound` for a cycle it is running, and asks the telemetry
  // tasks to end at their next wait. Later calls do nothing more.
  void stop(std::chrono::milliseconds bound);

 private:
  std::mutex mutex_;
  bool stopped_ = false;
  std::shared_ptr<watchdog::WatchdogControl> watchdog_;
  qz_telemetry::sender::Tasks telemetry_;
  health::StopFlag clip_subscriber_;
};

}  // namespace app
