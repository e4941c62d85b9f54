#include "shell/window_fit/window_fit.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "velto_log/log.hpp"

namespace shell::window_fit {
namespace {
constexpr const char* kTarget = "shell::window_fit";

std::uint32_t scaled(double logical, double scale) {
  const double v = std::round(logical * scale);  // half away from zero
  if (!(v > 0)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

std::int32_t clamp32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}
}  // namespace

window::PhysicalSize minimum_size(double scale) {
  return {scaled(1200, scale), scaled(760, scale)};
}

Placement fit(const window::Rect& wa, double scale, const Placement& current) {
  const auto min = minimum_size(scale);
  window::PhysicalSize size;
  if (wa.width < min.width || wa.height < min.height) {
    size = min;
  } else {
    size.width = std::max(min.width, std::min(wa.width, current.size.width));
    size.height = std::max(min.height, std::min(wa.height, current.size.height));
  }
  // The upper bound first, so a window larger than the work area sits at its left or top edge.
  const std::int64_t x = std::max<std::int64_t>(
      wa.x, std::min<std::int64_t>(current.position.x, std::int64_t{wa.x} + wa.width - size.width));
  const std::int64_t y = std::max<std::int64_t>(
      wa.y, std::min<std::int64_t>(current.position.y, std::int64_t{wa.y} + wa.height - size.height));
  return {size, {clamp32(x), clamp32(y)}};
}

void fit_main_window(window::Window& window) {
  auto maximized = window.is_maximized();
  if (!maximized) {
    VLOG_WARN(kTarget, "window fit: is_maximized failed ({}); skipping", maximized.error().message());
    return;
  }
  if (*maximized) return;
  auto monitor = window.current_monitor();
  if (!monitor) {
    VLOG_WARN(kTarget, "window fit: current_monitor failed ({}); skipping", monitor.error().message());
    return;
  }
  if (!monitor->has_value()) {
    VLOG_WARN(kTarget, "window fit: no current monitor; leaving placement to the OS");
    return;
  }
  auto size = window.outer_size();
  auto position = window.outer_position();
  if (!size || !position) {
    VLOG_WARN(kTarget, "window fit: could not read window geometry; skipping");
    return;
  }
  const auto& wa = (*monitor)->work_area;
  const double scale = (*monitor)->scale_factor;
  const Placement now{*size, *position};
  const Placement next = fit(wa, scale, now);
  if (next == now) return;
  VLOG_INFO(kTarget, "window fit: {}x{} at {},{} -> {}x{} at {},{} (work area {}x{} at {},{}, scale {})",
            now.size.width, now.size.height, now.position.x, now.position.y, next.size.width,
            next.size.height, next.position.x, next.position.y, wa.width, wa.height, wa.x, wa.y, scale);
  if (auto st = window.set_size(next.size); !st) {
    VLOG_WARN(kTarget, "window fit: set_size failed ({})", st.error().message());
  }
  if (auto st = window.set_position(next.position); !st) {
    VLOG_WARN(kTarget, "window fit: set_position failed ({})", st.error().message());
  }
}

}  // namespace shell::window_fit
