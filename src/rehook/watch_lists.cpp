#include "rehook/watch_lists.hpp"

#include <algorithm>

#include "qz_core/footage/index.hpp"
#include "recorder/source_id.hpp"

namespace app::rehook {

WatchLists new_watch_lists() {
  return {};
}

std::vector<WindowTarget> window_targets(const WatchLists& lists) {
  std::lock_guard lock(lists.windows->mutex);
  return lists.windows->list;
}

void set_window_targets(const WatchLists& lists, std::vector<WindowTarget> targets) {
  std::vector<WindowTarget> old;
  {
    std::lock_guard lock(lists.windows->mutex);
    old = std::exchange(lists.windows->list, std::move(targets));
  }
}

std::vector<MonitorWatch> monitor_watch(const WatchLists& lists) {
  std::lock_guard lock(lists.monitors->mutex);
  return lists.monitors->list;
}

void set_monitor_watch(const WatchLists& lists, std::vector<MonitorWatch> watch) {
  std::vector<MonitorWatch> old;
  {
    std::lock_guard lock(lists.monitors->mutex);
    old = std::exchange(lists.monitors->list, std::move(watch));
  }
}

std::vector<WindowTarget> build_window_targets(std::span<const std::string> started,
                                               std::span<const capture_layer::WindowInfo> windows) {
  std::vector<WindowTarget> targets;
  for (const auto& id : started) {
    const auto hwnd = recorder::window_handle_of(id);
    if (!hwnd) continue;
    const auto live =
        std::find_if(windows.begin(), windows.end(), [&](const auto& w) { return w.hwnd == *hwnd; });
    if (live == windows.end()) continue;
    targets.push_back(
        WindowTarget{id, live->title, live->process_name, live->title, TargetActive{}, *hwnd, 0});
  }
  return targets;
}

std::vector<MonitorWatch> build_monitor_watch(std::span<const std::string> started,
                                              std::span<const capture_layer::MonitorInfo> monitors) {
  std::vector<MonitorWatch> watch;
  for (const auto& id : started) {
    const auto index = recorder::monitor_index_of(id);
    if (!index) continue;
    const auto live =
        std::find_if(monitors.begin(), monitors.end(), [&](const auto& m) { return m.index == *index; });
    MonitorWatch entry;
    entry.source_id = id;
    entry.index = *index;
    if (live != monitors.end()) {
      entry.name = live->name;
      entry.device_path = live->device_path;
    } else {
      entry.name = "Monitor " + std::to_string(*index);
    }
    watch.push_back(std::move(entry));
  }
  return watch;
}

void mark_lost(const WatchLists& lists, std::span<const std::string> source_ids,
               const velto_time::Instant& now) {
  const auto named = [&](const std::string& id) {
    return std::find(source_ids.begin(), source_ids.end(), id) != source_ids.end();
  };
  {
    std::lock_guard lock(lists.windows->mutex);
    for (auto& target : lists.windows->list) {
      if (named(target.source_id) && std::holds_alternative<TargetActive>(target.state))
        target.state = TargetLost{now};
    }
  }
  std::lock_guard lock(lists.monitors->mutex);
  for (auto& entry : lists.monitors->list) {
    if (named(entry.source_id)) entry.lost = true;
  }
}

std::uint64_t next_segment_number(const std::filesystem::path& index_path) {
  auto segments = qz_core::footage::read_index(index_path);
  if (!segments || segments->empty()) return 0;
  std::uint64_t top = 0;
  for (const auto& s : *segments)
    top = std::max(top, s.seq);
  return top + 1;
}

}  // namespace app::rehook
