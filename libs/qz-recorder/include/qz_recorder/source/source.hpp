#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "capture_layer/display.hpp"
#include "velto_base/error.hpp"

namespace qz_recorder::source {

using capture_layer::Displays;
using capture_layer::MonitorInfo;
using capture_layer::WindowInfo;

// The live monitors in the platform's order (never sorted here). Logs "monitor identity:
// enumeration changed" with the new summary whenever it differs from the last listing's.
velto_base::Result<std::vector<MonitorInfo>> list_monitors(Displays& displays);
// The capturable windows of other processes, top of the stacking order first.
velto_base::Result<std::vector<WindowInfo>> list_windows(Displays& displays);
// True when the window exists with both extents above 0; a vanished window reads as false.
bool window_rect(Displays& displays, std::int64_t hwnd);
bool is_minimized(Displays& displays, std::int64_t hwnd);

// One "{index}:{name}:{tail}:{w}x{h}@{x},{y}" per monitor, joined with " | ". The tail is the
// device path's last 24 bytes (moved forward to a character boundary), "-" without a path.
std::string enumeration_summary(const std::vector<MonitorInfo>& monitors);

}  // namespace qz_recorder::source
