#pragma once

// The platform backends behind open_capture_session() and open_displays(), one per desktop.

#include <memory>

#include "capture_layer/capture.hpp"
#include "capture_layer/display.hpp"

namespace capture_layer::detail {

velto_base::Result<std::unique_ptr<CaptureSession>> open_x11_capture(const CaptureItem& item,
                                                                     const CaptureOptions& options);
velto_base::Result<std::unique_ptr<Displays>> open_x11_displays();

velto_base::Result<std::unique_ptr<CaptureSession>> open_pipewire_capture(const CaptureItem& item,
                                                                          const CaptureOptions& options);
velto_base::Result<std::unique_ptr<Displays>> open_wayland_displays();

}  // namespace capture_layer::detail
