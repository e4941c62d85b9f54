#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "capture_layer/display.hpp"
#include "rehook/watch_lists.hpp"
#include "watchdog/watchdog.hpp"

// The monitor watcher: a recorded monitor that went away is stopped and marked lost; when the
// same panel is back (also at another index) it is relaunched under the same source id.
namespace app::watchdog {

inline constexpr std::string_view kKindSourceLost = "source-lost";

struct MonitorLost {
  std::string source_id;
  friend bool operator==(const MonitorLost&, const MonitorLost&) = default;
};
struct MonitorReturned {
  std::string source_id;
  friend bool operator==(const MonitorReturned&, const MonitorReturned&) = default;
};
using MonitorAction = std::variant<MonitorLost, MonitorReturned>;

struct Presence {
  bool present = false;
  std::uint64_t index = 0;
  friend bool operator==(const Presence&, const Presence&) = default;
};

// By device path when the entry has one (exactly one live monitor with it), else by index.
Presence monitor_present(const rehook::MonitorWatch& entry, std::span<const capture_layer::MonitorInfo> live);

// One step of the watcher, recording or not.
void monitor_watch_step(WatchdogState& state);

}  // namespace app::watchdog
