#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "capture_layer/display.hpp"
#include "velto_time/time.hpp"

// What the watchdog and the monitor watcher watch of the current recording: one target per
// recorded window and one entry per recorded monitor.
namespace app::rehook {

struct TargetActive {
  friend bool operator==(const TargetActive&, const TargetActive&) = default;
};
struct TargetLost {
  velto_time::Instant since;  // when it was first marked lost
  friend bool operator==(const TargetLost&, const TargetLost&) = default;
};
struct TargetRemoved {
  friend bool operator==(const TargetRemoved&, const TargetRemoved&) = default;
};
using TargetState = std::variant<TargetActive, TargetLost, TargetRemoved>;

struct WindowTarget {
  std::string source_id;     // "window:{hwnd}" as started
  std::string label;         // the title at the start
  std::string process_name;  // to find the window again
  std::string title;
  TargetState state = TargetActive{};
  std::int64_t hwnd = 0;     // the window recorded now
  std::uint32_t misses = 0;  // saturating

  friend bool operator==(const WindowTarget&, const WindowTarget&) = default;
};

struct MonitorWatch {
  std::string source_id;  // "monitor-{N}" as started
  std::string name;       // the live monitor's name, or "Monitor {N}"
  std::optional<std::string> device_path;
  std::uint64_t index = 0;  // N, never changed
  std::uint32_t misses = 0;
  bool lost = false;

  friend bool operator==(const MonitorWatch&, const MonitorWatch&) = default;
};

// The two lists, each behind its own lock; copies share them.
struct WatchLists {
  struct Windows {
    std::mutex mutex;
    std::vector<WindowTarget> list;
  };
  struct Monitors {
    std::mutex mutex;
    std::vector<MonitorWatch> list;
  };
  std::shared_ptr<Windows> windows = std::make_shared<Windows>();
  std::shared_ptr<Monitors> monitors = std::make_shared<Monitors>();
};

WatchLists new_watch_lists();

std::vector<WindowTarget> window_targets(const WatchLists& lists);
void set_window_targets(const WatchLists& lists, std::vector<WindowTarget> targets);
std::vector<MonitorWatch> monitor_watch(const WatchLists& lists);
void set_monitor_watch(const WatchLists& lists, std::vector<MonitorWatch> watch);

// One target per started "window:{H}" id whose window is live, in id order.
std::vector<WindowTarget> build_window_targets(std::span<const std::string> started,
                                               std::span<const capture_layer::WindowInfo> windows);
// One entry per started "monitor-{N}" id, live or not.
std::vector<MonitorWatch> build_monitor_watch(std::span<const std::string> started,
                                              std::span<const capture_layer::MonitorInfo> monitors);

// Active targets named by an id become Lost at `now` (a Lost one keeps its first instant); monitor
// entries named by an id become lost. Takes one lock at a time.
void mark_lost(const WatchLists& lists, std::span<const std::string> source_ids,
               const velto_time::Instant& now);

// The highest seq of the source's index plus 1; 0 when it cannot be read or holds no segment.
std::uint64_t next_segment_number(const std::filesystem::path& index_path);

}  // namespace app::rehook
