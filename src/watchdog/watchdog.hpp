#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "capture_layer/display.hpp"
#include "commands/start_sources.hpp"
#include "qz_core/footage/scan.hpp"
#include "qz_core/settings/settings.hpp"
#include "rehook/watch_lists.hpp"
#include "velto_base/error.hpp"
#include "velto_base/thread.hpp"
#include "velto_time/time.hpp"

// The recording watchdog: one background thread that, every 2 s, runs the watchers, starts
// recording from the watch set when nothing records, and while something records warns about
// sources that stopped writing footage and re-hooks recorded windows that went away.
namespace app::watchdog {

inline constexpr std::chrono::seconds kCyclePeriod{2};
inline constexpr std::chrono::seconds kRehookGrace{120};
inline constexpr std::uint32_t kMissThreshold = 2;
inline constexpr std::uint32_t kStalledCyclesBeforeWarning = 2;

inline constexpr std::string_view kKindMinimized = "source-minimized";
inline constexpr std::string_view kKindStalled = "source-stalled";

enum class StallWarning : std::uint8_t { Minimized, Stalled };

// ---- The stall check's parts -------------------------------------------------------------

struct WriteTime {
  std::string source_id;
  velto_time::Instant time;
  friend bool operator==(const WriteTime&, const WriteTime&) = default;
};

// The last-modification time of each live source's index file; unreadable ones are left out.
std::vector<WriteTime> source_write_times(std::span<const qz_core::footage::SessionSource> live);

// 3 x max(segment_secs, 1) + 4 seconds.
std::chrono::seconds stall_limit(std::int64_t segment_secs);

// The ids written more than `limit` before `now` (strictly); a write time after now is not stalled.
std::vector<std::string> stalled_source_ids(std::span<const WriteTime> times, const velto_time::Instant& now,
                                            std::chrono::seconds limit);

enum class StallMark : std::uint8_t { MinimizedWindow, WindowNotMinimized, NotAWindow };

struct Classified {
  std::vector<StallMark> marks;     // one per stalled id, in order
  std::vector<std::string> labels;  // of the minimized windows
};

// The first target with the id decides: Active and minimized, a window not minimized (any other
// target), or not a window (no target).
Classified minimized_sources(std::span<const std::string> stalled,
                             std::span<const rehook::WindowTarget> targets,
                             capture_layer::Displays& displays);

std::string stall_warning_text(bool stalled, std::span<const std::string> labels);

// ---- The re-hook planner -----------------------------------------------------------------

struct MarkLost {
  std::string source_id;
  friend bool operator==(const MarkLost&, const MarkLost&) = default;
};
struct Reconnect {
  std::string source_id;
  std::int64_t hwnd = 0;
  friend bool operator==(const Reconnect&, const Reconnect&) = default;
};
struct GiveUp {
  std::string source_id;
  friend bool operator==(const GiveUp&, const GiveUp&) = default;
};
using RehookAction = std::variant<MarkLost, Reconnect, GiveUp>;

// Active targets missed `miss_threshold` times are marked lost; Lost targets past the grace
// (strictly) are given up, the others reconnected to the best untaken live window. A target marked
// lost here is reconnected in a later cycle at the earliest.
std::vector<RehookAction> plan_rehook(const velto_time::Instant& now,
                                      std::span<const rehook::WindowTarget> targets,
                                      std::span<const capture_layer::WindowInfo> live,
                                      std::chrono::seconds grace = kRehookGrace,
                                      std::uint32_t miss_threshold = kMissThreshold);

// ---- The loop ----------------------------------------------------------------------------

struct WatchdogState;

// What the watchdog reaches; empty hooks do nothing, empty services are the real ones.
struct WatchdogEnv {
  commands::RecordingContext ctx;
  std::function<velto_time::Instant()> now;                                        // system clock
  std::function<void(std::chrono::seconds)> sleep;                                 // this thread's sleep
  std::function<velto_base::Result<qz_core::settings::Settings>()> load_settings;  // the store's
  // Launches a window capture on its new handle (outside the recorder lock).
  std::function<velto_base::Result<recorder::CaptureHandle>(const recorder::RecorderConfig&,
                                                            const std::string& source_id, std::int64_t hwnd,
                                                            std::uint64_t start_seq)>
      launch_window;
  // Launches a monitor capture (outside the recorder lock: it may wait for the desktop's chooser).
  std::function<velto_base::Result<recorder::CaptureHandle>(
      const recorder::RecorderConfig&, const std::string&, std::uint64_t index, std::uint64_t start_seq)>
      launch_monitor;
  // Launches an audio track (the caller holds the recorder lock).
  std::function<velto_base::Result<recorder::CaptureHandle>(const recorder::RecorderConfig&,
                                                            const std::string&, std::uint64_t start_seq)>
      launch_audio;
  // The sound system's default output, and whether a microphone (none: the default one) is there.
  std::function<std::optional<std::string>()> default_render_id;
  std::function<bool(const std::optional<std::string>&)> device_available;
  // Starts recording the sources (the start command's body).
  std::function<velto_base::Result<std::vector<std::string>>(const commands::RecordingContext&,
                                                             std::span<const std::string>)>
      start_sources;
  std::function<void(WatchdogState&)> watchers;           // more watcher steps, after the audio watcher
  std::function<void(WatchdogState&)> auto_start;         // when nothing records (empty: the watch-set start)
  std::function<void()> recording_stopped;                // after the re-hook left nothing active
  std::function<void(std::size_t resumed)> auto_resumed;  // after the watch-set start recorded
  // Starts the loop's thread (empty: velto_base::spawn_thread).
  std::function<velto_base::Result<velto_base::Thread>(std::function<void()>)> start_thread;
};

// Ends the watchdog thread from outside: the exit paths stop it before they stop recording, so
// no cycle starts or re-hooks a source behind them.
class WatchdogControl {
 public:
  // Asks the loop to end and waits up to `bound` for the cycle it is running; true once no cycle
  // runs and none will start.
  bool stop(std::chrono::milliseconds bound);
  bool stop_requested();

  // The loop's side: waits the period (false once a stop was asked for), then brackets a cycle.
  bool sleep(std::chrono::nanoseconds period);
  bool begin_cycle();
  void end_cycle();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
  bool in_cycle_ = false;
};

// Owned by the watchdog thread alone.
struct WatchdogState {
  WatchdogEnv env;
  std::optional<std::string> remembered_default_render;
  std::uint32_t stalled_cycles = 0;
  std::optional<StallWarning> stall_warning;
  std::shared_ptr<capture_layer::Displays> displays;  // opened at first use, reopened after a failure
  std::shared_ptr<WatchdogControl> control = std::make_shared<WatchdogControl>();
};

WatchdogState watchdog_state_new(WatchdogEnv env);

// The platform's displays of the state, opened when not yet open; null when they cannot be.
capture_layer::Displays* displays_of(WatchdogState& state);

// One cycle without its sleep: watchers, then the auto-start when nothing records, else the stall
// check and the window re-hook.
void run_cycle(WatchdogState& state);
void stall_check(WatchdogState& state);
void window_rehook(WatchdogState& state);

// Sleeps the cycle period, then runs a cycle, until its control is stopped.
void watchdog_loop(WatchdogState state);

// Starts the detached watchdog thread; a failure to create it panics (the crash record and the
// crash log say why, where an abort would say nothing). Answers the thread's control.
std::shared_ptr<WatchdogControl> spawn_watchdog(WatchdogEnv env);

}  // namespace app::watchdog
