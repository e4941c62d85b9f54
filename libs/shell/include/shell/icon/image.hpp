#pragma once

#include <cstdint>
#include <vector>

namespace shell::icon {

// An 8-bit RGBA image, rows top to bottom, no padding.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;

  // True when the buffer holds exactly width x height pixels.
  bool complete() const { return rgba.size() == static_cast<std::size_t>(width) * height * 4; }
  friend bool operator==(const Image&, const Image&) = default;
};

// The product mark at `size` x `size` pixels, every pixel opaque.
Image product_mark(std::uint32_t size);

// The application's default window icon: the product mark at 32 x 32, every pixel opaque. The
// tray icon and its health mark are drawn on copies of it.
const Image& default_window_icon();

}  // namespace shell::icon
