// The backend of this run's desktop, chosen once at start (desktop_session()).

#include "backends.hpp"

namespace capture_layer {

velto_base::Result<std::unique_ptr<CaptureSession>> open_capture_session(const CaptureItem& item,
                                                                         const CaptureOptions& options) {
  if (desktop_session() == DesktopSession::Wayland) return detail::open_pipewire_capture(item, options);
  return detail::open_x11_capture(item, options);
}

velto_base::Result<std::unique_ptr<Displays>> open_displays() {
  if (desktop_session() == DesktopSession::Wayland) return detail::open_wayland_displays();
  return detail::open_x11_displays();
}

// Neither desktop draws a capture border.
BorderSetting border_toggle_supported() {
  return BorderSetting::WithoutBorder;
}

}  // namespace capture_layer
