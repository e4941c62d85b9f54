#pragma once

#include <cstdint>

#include "shell/window/window.hpp"

namespace shell::window_fit {

// The smallest window, in physical pixels, for a monitor scale: 1200 x 760 logical pixels,
// each rounded half away from zero and clamped to the unsigned 32-bit range.
window::PhysicalSize minimum_size(double scale);

struct Placement {
  window::PhysicalSize size;
  window::PhysicalPosition position;
  friend bool operator==(const Placement&, const Placement&) = default;
};

// Where the window goes: at least the minimum, no larger than the work area (unless the work
// area is below the minimum), inside the work area, its left and top edges winning.
Placement fit(const window::Rect& work_area, double scale, const Placement& current);

// Fits the main window to the work area of its monitor (a maximized window is left alone);
// every failure is logged and ends the fit.
void fit_main_window(window::Window& window);

}  // namespace shell::window_fit
