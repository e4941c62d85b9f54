#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qz_core/settings/settings.hpp"

namespace qz_core::monitor_order {

// Monitors are numbered the way a page is read: rows top to bottom, each row left to right.
// These operations are pure: they read their arguments and return new lists.

// One live monitor as the ordering sees it (the width plays no part).
struct MonitorPlacement {
  std::optional<std::string> device_path;  // stable identity, when the monitor has one
  std::uint64_t index = 0;                 // the N of "monitor-" N
  std::int32_t left = 0;                   // desktop coordinates
  std::int32_t top = 0;
  std::int32_t height = 0;  // pixels, current display mode

  friend bool operator==(const MonitorPlacement&, const MonitorPlacement&) = default;
};

// One live capturable window.
struct WindowCandidate {
  std::string process_name;
  std::string title;
  std::int64_t hwnd = 0;  // the N of "window:" N

  friend bool operator==(const WindowCandidate&, const WindowCandidate&) = default;
};

struct MonitorOrdinal {
  std::uint64_t index = 0;
  std::size_t ordinal = 0;  // from 1

  friend bool operator==(const MonitorOrdinal&, const MonitorOrdinal&) = default;
};

struct SourceOrdinal {
  std::string source_id;    // "monitor-" N or "window:" N
  std::size_t ordinal = 0;  // from 1

  friend bool operator==(const SourceOrdinal&, const SourceOrdinal&) = default;
};

// Positions into `monitors` in reading order; each position occurs once. A monitor joins the
// row opened last when it shares at least half of the smaller of the two heights with the
// row's span so far.
std::vector<std::size_t> reading_order(std::span<const MonitorPlacement> monitors);

// The reading order with the monitors carrying each saved device path moved to the front, in
// list order; a saved path places every unplaced monitor that carries it.
std::vector<MonitorOrdinal> apply_saved_order(std::span<const MonitorPlacement> monitors,
                                              std::span<const std::string> saved_device_paths);

// Every live monitor and window in the saved source order: each monitor entry places the first
// unplaced monitor (reading order) with its device path, each window entry the first unplaced
// window (list order) of its process whose title contains its keyword, both lowered; then the
// monitors left in reading order, then the windows left in list order.
std::vector<SourceOrdinal> order_sources(std::span<const MonitorPlacement> monitors,
                                         std::span<const WindowCandidate> windows,
                                         std::span<const settings::SourceOrderEntry> saved);

std::string monitor_source_id(std::uint64_t index);
std::string window_source_id(std::int64_t hwnd);

}  // namespace qz_core::monitor_order
