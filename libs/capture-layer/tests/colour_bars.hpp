#pragma once

// A test picture: eight full-intensity colour bars over the upper half, and below them ramps of
// grey, red, green, blue and a hue sweep, so every matrix coefficient and both ends of the range
// are exercised.

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace colour_bars {

struct Rgb {
  std::uint8_t r, g, b;
};

inline constexpr std::array<Rgb, 8> kBars = {{{255, 255, 255},
                                              {255, 255, 0},
                                              {0, 255, 255},
                                              {0, 255, 0},
                                              {255, 0, 255},
                                              {255, 0, 0},
                                              {0, 0, 255},
                                              {0, 0, 0}}};

// The bar at column x of a picture `width` wide.
inline std::size_t bar_at(std::uint32_t x, std::uint32_t width) {
  return std::size_t{x} * kBars.size() / width;
}

// BGRA with `stride` bytes per row (padding bytes set to 0x77).
inline std::vector<std::uint8_t> image(std::uint32_t width, std::uint32_t height, std::uint32_t stride) {
  std::vector<std::uint8_t> px(std::size_t{stride} * height, 0x77);
  const std::uint32_t ramps = height / 2;
  const std::uint32_t band = std::max<std::uint32_t>(1, (height - ramps) / 5);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = &px[std::size_t{y} * stride + x * 4];
      Rgb c{};
      const auto level = static_cast<std::uint8_t>(std::size_t{x} * 255 / (width - 1));
      if (y < ramps) {
        c = kBars[bar_at(x, width)];
      } else {
        switch ((y - ramps) / band) {
          case 0:
            c = {level, level, level};
            break;
          case 1:
            c = {level, 0, 0};
            break;
          case 2:
            c = {0, level, 0};
            break;
          case 3:
            c = {0, 0, level};
            break;
          default:
            c = {level, static_cast<std::uint8_t>(255 - level),
                 static_cast<std::uint8_t>((y * 7 + x) & 0xFF)};
            break;
        }
      }
      p[0] = c.b, p[1] = c.g, p[2] = c.r, p[3] = 255;
    }
  }
  return px;
}

}  // namespace colour_bars
