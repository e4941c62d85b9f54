#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velto_base/error.hpp"

namespace capture_layer {

// One live monitor, in the platform's enumeration order.
struct MonitorInfo {
  std::string name;                        // friendly name (may be empty), else "Monitor {index}"
  std::optional<std::string> device_path;  // stable identity; absent when unknown
  std::uint64_t index = 0;                 // 1-based position in the enumeration order
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;

  friend bool operator==(const MonitorInfo&, const MonitorInfo&) = default;
};

// One capturable top-level window of another process.
struct WindowInfo {
  std::string title;  // never empty
  std::string process_name;
  std::int64_t hwnd = 0;  // the platform's window handle (the XID on X11)
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  friend bool operator==(const WindowInfo&, const WindowInfo&) = default;
};

// The monitor query errors, as the Error's code; the message is the display text.
enum class MonitorErrorKind : int {
  NotFound = 1,                // "Failed to find the specified monitor."
  NameNotFound,                // "Failed to get the monitor's name."
  IndexIsLowerThanOne,         // "The monitor index must be greater than zero."
  FailedToGetMonitorInfo,      // "Failed to get monitor information."
  FailedToGetMonitorSettings,  // "Failed to get the monitor's display settings."
  FailedToGetMonitorName,      // "Failed to get the monitor's device name."
  FailedToParseMonitorIndex,   // "Failed to parse the monitor index: {}"
  FailedToConvertString,       // "Failed to convert a Windows string: {}"
  PlatformError,               // the platform's own text
};

// The window query errors, likewise.
enum class WindowErrorKind : int {
  NoActiveWindow = 1,     // "No active window found."
  NotFound,               // "Failed to find a window with the name: {}"
  FailedToConvertString,  // "Failed to convert a Windows string from UTF-16"
  PlatformError,          // the platform's own text
};

// An error of the kind with its display text; `detail` fills the placeholder of the kinds that have
// one and is the whole text of PlatformError.
velto_base::Error monitor_error(MonitorErrorKind kind, std::string_view detail = {});
velto_base::Error window_error(WindowErrorKind kind, std::string_view detail = {});

// What a monitor capture starts from: the monitor at one position of the enumeration order.
struct MonitorTarget {
  std::int64_t handle = 0;  // the platform's monitor handle, for CaptureItem
  std::uint32_t width = 0;  // pixel size of its current mode
  std::uint32_t height = 0;
};

// A window's outer size; a platform may report negative extents.
struct WindowExtent {
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// The platform's monitors and windows (display_x11.cpp on Linux). Nothing is cached: every call
// asks afresh, and every call may run on any thread.
class Displays {
 public:
  virtual ~Displays() = default;
  // Enumeration order, never sorted here.
  virtual velto_base::Result<std::vector<MonitorInfo>> list_monitors() = 0;
  // The monitor at 1-based `index` of that same order: IndexIsLowerThanOne for 0, NotFound past
  // the last one.
  virtual velto_base::Result<MonitorTarget> monitor_target(std::uint64_t index) = 0;
  // Top of the stacking order first.
  virtual velto_base::Result<std::vector<WindowInfo>> list_windows() = 0;
  // The window's outer size; nullopt when it no longer exists.
  virtual std::optional<WindowExtent> window_extent(std::int64_t hwnd) = 0;
  // False for a window that no longer exists.
  virtual bool is_minimized(std::int64_t hwnd) = 0;
  // Why no window can be recorded on this desktop, in one line for the user; nullopt where windows
  // can be (the window list is then empty, never failing).
  virtual std::optional<std::string> windows_unavailable() { return std::nullopt; }

  // True when the window exists and both of its extents are above 0.
  bool window_rect(std::int64_t hwnd) {
    auto extent = window_extent(hwnd);
    return extent && extent->width > 0 && extent->height > 0;
  }
};

// The display server of this session: on an X11 desktop the X server that DISPLAY names, which
// must offer RandR 1.5 for monitor identities (without it monitors are listed without device
// paths); on a Wayland desktop the compositor's outputs (desktop_session(), desktop.hpp).
velto_base::Result<std::unique_ptr<Displays>> open_displays();

}  // namespace capture_layer
