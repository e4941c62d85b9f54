#include "qz_core/monitor_order.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "velto_unicode/unicode.hpp"

namespace qz_core::monitor_order {

namespace {

std::int32_t saturating_add(std::int32_t a, std::int32_t b) {
  std::int64_t sum = std::int64_t{a} + b;
  sum = std::clamp<std::int64_t>(sum, std::numeric_limits<std::int32_t>::min(),
                                 std::numeric_limits<std::int32_t>::max());
  return static_cast<std::int32_t>(sum);
}

struct Row {
  std::int32_t top;
  std::int32_t bottom;  // exclusive
  std::vector<std::size_t> members;
};

}  // namespace

std::vector<std::size_t> reading_order(std::span<const MonitorPlacement> monitors) {
  std::vector<std::size_t> sorted(monitors.size());
  for (std::size_t i = 0; i < sorted.size(); ++i)
    sorted[i] = i;
  std::stable_sort(sorted.begin(), sorted.end(), [&](std::size_t a, std::size_t b) {
    const auto &ma = monitors[a], &mb = monitors[b];
    if (ma.top != mb.top) return ma.top < mb.top;
    if (ma.left != mb.left) return ma.left < mb.left;
    return ma.index < mb.index;
  });

  std::vector<Row> rows;
  for (std::size_t pos : sorted) {
    const MonitorPlacement& m = monitors[pos];
    std::int32_t top = m.top, bottom = saturating_add(m.top, m.height);
    if (!rows.empty()) {
      Row& row = rows.back();  // only the row opened last
      std::int64_t overlap = std::int64_t{std::min(row.bottom, bottom)} - std::max(row.top, top);
      if (overlap > 0) {
        std::int64_t threshold = std::min(std::int64_t{row.bottom} - row.top, std::int64_t{bottom} - top);
        if (threshold < 2) threshold = 1;
        if (2 * overlap >= threshold) {
          row.top = std::min(row.top, top);
          row.bottom = std::max(row.bottom, bottom);
          row.members.push_back(pos);
          continue;
        }
      }
    }
    rows.push_back(Row{top, bottom, {pos}});
  }

  std::vector<std::size_t> order;
  order.reserve(monitors.size());
  for (Row& row : rows) {
    if (row.members.size() > 1) {
      std::stable_sort(row.members.begin(), row.members.end(), [&](std::size_t a, std::size_t b) {
        const auto &ma = monitors[a], &mb = monitors[b];
        if (ma.left != mb.left) return ma.left < mb.left;
        return ma.index < mb.index;
      });
    }
    order.insert(order.end(), row.members.begin(), row.members.end());
  }
  return order;
}

std::vector<MonitorOrdinal> apply_saved_order(std::span<const MonitorPlacement> monitors,
                                              std::span<const std::string> saved_device_paths) {
  std::vector<std::size_t> order = reading_order(monitors);
  std::vector<bool> placed(monitors.size(), false);
  std::vector<MonitorOrdinal> out;
  out.reserve(monitors.size());
  auto place = [&](std::size_t pos) {
    placed[pos] = true;
    out.push_back(MonitorOrdinal{monitors[pos].index, out.size() + 1});
  };
  for (const std::string& path : saved_device_paths) {
    for (std::size_t pos : order) {
      if (!placed[pos] && monitors[pos].device_path == path) place(pos);
    }
  }
  for (std::size_t pos : order) {
    if (!placed[pos]) place(pos);
  }
  return out;
}

std::vector<SourceOrdinal> order_sources(std::span<const MonitorPlacement> monitors,
                                         std::span<const WindowCandidate> windows,
                                         std::span<const settings::SourceOrderEntry> saved) {
  std::vector<std::size_t> order = reading_order(monitors);
  std::vector<bool> monitor_placed(monitors.size(), false), window_placed(windows.size(), false);
  std::vector<std::string> lowered_titles;
  lowered_titles.reserve(windows.size());
  for (const WindowCandidate& w : windows)
    lowered_titles.push_back(velto_unicode::to_lower(w.title));

  std::vector<SourceOrdinal> out;
  out.reserve(monitors.size() + windows.size());
  auto append = [&](std::string id) { out.push_back(SourceOrdinal{std::move(id), out.size() + 1}); };

  for (const settings::SourceOrderEntry& entry : saved) {
    if (const auto* m = entry.as_monitor()) {
      for (std::size_t pos : order) {
        if (!monitor_placed[pos] && monitors[pos].device_path == m->device_path) {
          monitor_placed[pos] = true;
          append(monitor_source_id(monitors[pos].index));
          break;
        }
      }
    } else if (const auto* w = entry.as_window()) {
      std::string keyword = velto_unicode::to_lower(w->keyword);
      for (std::size_t i = 0; i < windows.size(); ++i) {
        if (!window_placed[i] && windows[i].process_name == w->process_name &&
            lowered_titles[i].find(keyword) != std::string::npos) {
          window_placed[i] = true;
          append(window_source_id(windows[i].hwnd));
          break;
        }
      }
    }
  }
  for (std::size_t pos : order) {
    if (!monitor_placed[pos]) append(monitor_source_id(monitors[pos].index));
  }
  for (std::size_t i = 0; i < windows.size(); ++i) {
    if (!window_placed[i]) append(window_source_id(windows[i].hwnd));
  }
  return out;
}

std::string monitor_source_id(std::uint64_t index) {
  return fmt::format("monitor-{}", index);
}
std::string window_source_id(std::int64_t hwnd) {
  return fmt::format("window:{}", hwnd);
}

}  // namespace qz_core::monitor_order
