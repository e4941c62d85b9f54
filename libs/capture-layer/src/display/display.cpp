#include <fmt/format.h>

#include "capture_layer/display.hpp"

namespace capture_layer {

velto_base::Error monitor_error(MonitorErrorKind kind, std::string_view detail) {
  std::string text;
  switch (kind) {
    case MonitorErrorKind::NotFound:
      text = "Failed to find the specified monitor.";
      break;
    case MonitorErrorKind::NameNotFound:
      text = "Failed to get the monitor's name.";
      break;
    case MonitorErrorKind::IndexIsLowerThanOne:
      text = "The monitor index must be greater than zero.";
      break;
    case MonitorErrorKind::FailedToGetMonitorInfo:
      text = "Failed to get monitor information.";
      break;
    case MonitorErrorKind::FailedToGetMonitorSettings:
      text = "Failed to get the monitor's display settings.";
      break;
    case MonitorErrorKind::FailedToGetMonitorName:
      text = "Failed to get the monitor's device name.";
      break;
    case MonitorErrorKind::FailedToParseMonitorIndex:
      text = fmt::format("Failed to parse the monitor index: {}", detail);
      break;
    case MonitorErrorKind::FailedToConvertString:
      text = fmt::format("Failed to convert a Windows string: {}", detail);
      break;
    case MonitorErrorKind::PlatformError:
      text = std::string(detail);
      break;
  }
  return velto_base::Error(std::move(text), static_cast<int>(kind), velto_base::ErrorDomain::Kind);
}

velto_base::Error window_error(WindowErrorKind kind, std::string_view detail) {
  std::string text;
  switch (kind) {
    case WindowErrorKind::NoActiveWindow:
      text = "No active window found.";
      break;
    case WindowErrorKind::NotFound:
      text = fmt::format("Failed to find a window with the name: {}", detail);
      break;
    case WindowErrorKind::FailedToConvertString:
      text = "Failed to convert a Windows string from UTF-16";
      break;
    case WindowErrorKind::PlatformError:
      text = std::string(detail);
      break;
  }
  return velto_base::Error(std::move(text), static_cast<int>(kind), velto_base::ErrorDomain::Kind);
}

}  // namespace capture_layer
