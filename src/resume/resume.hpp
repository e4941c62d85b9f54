#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "capture_layer/display.hpp"
#include "qz_core/settings/settings.hpp"

// Saved source descriptions (a window by program and title, a monitor by device path and
// position) turned back into live source ids against the monitors and windows of the moment.
namespace app::resume {

struct ResolvedSource {
  std::string source_id;  // "window:{hwnd}" or "monitor-{N}"
  std::string label;      // the saved label
  bool is_window = false;
  friend bool operator==(const ResolvedSource&, const ResolvedSource&) = default;
};

struct Resolution {
  std::vector<ResolvedSource> resolved;  // in input order
  std::vector<std::string> unresolved;   // labels, in input order
  friend bool operator==(const Resolution&, const Resolution&) = default;
};

using TakenHandles = std::set<std::int64_t>;

// Split at Unicode white space, joined with one space, fully lower-cased.
std::string normalize_title(std::string_view text);
// One normalised title is a byte prefix of the other; an empty saved title matches every window.
bool titles_match(std::string_view saved, std::string_view live);
// Leading Unicode scalar values the two texts share.
std::size_t common_prefix_chars(std::string_view a, std::string_view b);

// The untaken window of the process (ASCII case folded) whose title matches best (longest common
// prefix of the normalised titles; ties to the earlier window). An empty process name matches none.
std::optional<std::int64_t> best_window_match(std::string_view process_name, std::string_view saved_title,
                                              std::span<const capture_layer::WindowInfo> windows,
                                              const TakenHandles& taken);

struct PathFound {
  std::uint64_t index = 0;
  friend bool operator==(const PathFound&, const PathFound&) = default;
};
enum class PathMiss { NotFound, Ambiguous, NoPath };

// The monitor with exactly this device path: Found with its index, NotFound, Ambiguous (two
// monitors share it; logged) or NoPath (none given).
struct PathMatch {
  std::optional<PathFound> found;
  PathMiss miss = PathMiss::NotFound;  // when not found
  friend bool operator==(const PathMatch&, const PathMatch&) = default;
};
PathMatch live_monitor_paths(const std::optional<std::string>& device_path,
                             std::span<const capture_layer::MonitorInfo> monitors);

Resolution resolve_sources(std::span<const qz_core::settings::SavedSource> saved,
                           std::span<const capture_layer::MonitorInfo> monitors,
                           std::span<const capture_layer::WindowInfo> windows);

// The favourites first, then the saved sources that do not repeat a favourite's id.
Resolution resolve_watch_set(std::span<const qz_core::settings::Favorite> favorites,
                             std::span<const qz_core::settings::SavedSource> saved,
                             std::span<const capture_layer::MonitorInfo> monitors,
                             std::span<const capture_layer::WindowInfo> windows);

}  // namespace app::resume
