#include "qz_recorder/source/source.hpp"

#include <fmt/format.h>

#include <mutex>
#include <optional>

#include "velto_log/log.hpp"

namespace qz_recorder::source {

namespace {

constexpr std::string_view kLogTarget = "qz_recorder::source";

std::string_view path_tail(std::string_view path) {
  constexpr std::size_t kTail = 24;
  if (path.size() <= kTail) return path;
  std::size_t start = path.size() - kTail;
  while (start < path.size() && (static_cast<unsigned char>(path[start]) & 0xC0) == 0x80)
    ++start;
  return path.substr(start);
}

// The summary of the last listing, shared by every caller in the process.
std::mutex summary_mutex;
std::optional<std::string> last_summary;

}  // namespace

std::string enumeration_summary(const std::vector<MonitorInfo>& monitors) {
  std::string out;
  for (const auto& m : monitors) {
    if (!out.empty()) out += " | ";
    const std::string_view tail = m.device_path ? path_tail(*m.device_path) : std::string_view("-");
    out += fmt::format("{}:{}:{}:{}x{}@{},{}", m.index, m.name, tail, m.width, m.height, m.x, m.y);
  }
  return out;
}

velto_base::Result<std::vector<MonitorInfo>> list_monitors(Displays& displays) {
  auto monitors = VELTO_TRY(displays.list_monitors());
  std::string summary = enumeration_summary(monitors);
  bool changed = false;
  {
    std::lock_guard lock(summary_mutex);
    if (last_summary != summary) {
      last_summary = summary;
      changed = true;
    }
  }
  if (changed) {
    VLOG_FIELDS(velto_log::Level::Info, kLogTarget,
                VLOG_FIELD_LIST(velto_log::field("monitors", velto_log::escape_control(summary))),
                "monitor identity: enumeration changed");
  }
  return monitors;
}

velto_base::Result<std::vector<WindowInfo>> list_windows(Displays& displays) {
  return displays.list_windows();
}

bool window_rect(Displays& displays, std::int64_t hwnd) {
  return displays.window_rect(hwnd);
}

bool is_minimized(Displays& displays, std::int64_t hwnd) {
  return displays.is_minimized(hwnd);
}

}  // namespace qz_recorder::source
