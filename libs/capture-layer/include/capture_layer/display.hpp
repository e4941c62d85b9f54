#pragma once

#include <cstdint>
#include <optional>
#include <string>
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

// The platform's monitors and windows (display_x11.cpp on Linux). Nothing is cached: every call
// asks afresh, and every call may run on any thread.
class Displays {
 public:
  virtual ~Displays() = default;
  // Enumeration order, never sorted here.
  virtual velto_base::Result<std::vector<MonitorInfo>> list_monitors() = 0;
  // Top of the stacking order first.
  virtual velto_base::Result<std::vector<WindowInfo>> list_windows() = 0;
  // True when the window exists and both of its extents are above 0.
  virtual bool window_rect(std::int64_t hwnd) = 0;
  virtual bool is_minimized(std::int64_t hwnd) = 0;
};

Displays& platform_displays();

}  // namespace capture_layer
