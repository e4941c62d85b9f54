#include <algorithm>
#include <cmath>

#include "shell/icon/image.hpp"

namespace shell::icon {
namespace {

// The mark of the page's velto.svg, drawn once: a dark rounded square with a teal "V".
// Coverage is sampled 4 x 4 per pixel; the background stays fully opaque.
double distance_to_segment(double px, double py, double ax, double ay, double bx, double by) {
  const double dx = bx - ax, dy = by - ay;
  const double t = std::clamp(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
  const double cx = ax + t * dx - px, cy = ay + t * dy - py;
  return std::sqrt(cx * cx + cy * cy);
}

bool inside_rounded_square(double x, double y) {
  constexpr double lo = 1, hi = 31, r = 7;
  if (x < lo || x > hi || y < lo || y > hi) return false;
  const double cx = std::clamp(x, lo + r, hi - r), cy = std::clamp(y, lo + r, hi - r);
  return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
}

bool on_stroke(double x, double y) {
  constexpr double half_width = 2.0;
  return distance_to_segment(x, y, 7, 8, 16, 25) <= half_width ||
         distance_to_segment(x, y, 16, 25, 25, 8) <= half_width;
}

}  // namespace

// Drawn on a 32-unit grid, scaled to the size asked for: the menu's icons and the window's are
// one drawing.
Image product_mark(std::uint32_t size) {
  constexpr int samples = 4;
  const double unit = 32.0 / size;
  // Outside the rounded square the icon shows the page background, so every pixel is opaque.
  constexpr std::uint8_t outer[3] = {0x0b, 0x0d, 0x10}, card[3] = {0x12, 0x14, 0x17},
                         teal[3] = {0x2f, 0xe0, 0xbd};
  Image img{size, size, std::vector<std::uint8_t>(size * size * 4)};
  for (std::uint32_t py = 0; py < size; ++py) {
    for (std::uint32_t px = 0; px < size; ++px) {
      double acc[3] = {0, 0, 0};
      for (int sy = 0; sy < samples; ++sy) {
        for (int sx = 0; sx < samples; ++sx) {
          const double x = (px + (sx + 0.5) / samples) * unit, y = (py + (sy + 0.5) / samples) * unit;
          const std::uint8_t* c = !inside_rounded_square(x, y) ? outer : on_stroke(x, y) ? teal : card;
          for (int k = 0; k < 3; ++k)
            acc[k] += c[k];
        }
      }
      std::uint8_t* out = &img.rgba[(py * size + px) * 4];
      for (int k = 0; k < 3; ++k)
        out[k] = static_cast<std::uint8_t>(std::lround(acc[k] / (samples * samples)));
      out[3] = 0xff;
    }
  }
  return img;
}

const Image& default_window_icon() {
  static const Image icon = product_mark(32);
  return icon;
}

}  // namespace shell::icon
