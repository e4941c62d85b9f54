#pragma once

// The moving picture of the test X client's "animate" mode, as rectangles, so that footage the
// recorder captured from the client and footage the seed tool encoded from memory look alike:
// the background, a bar 40 px wide that moves 24 px a frame and turns red and blue in turn, and
// the frame counter, 16 squares of 16 x 16 px along the top-left edge, lowest bit first, white
// for 1 and black for 0.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace velto_testing::pattern {

inline constexpr int kCounterBits = 16;
inline constexpr int kCounterSquare = 16;

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  std::uint32_t rgb = 0;  // 0xRRGGBB
};

// The picture of frame `frame` of a window of this size, painted in order.
inline std::vector<Rect> animate(std::uint64_t frame, int width, int height, std::uint32_t background) {
  std::vector<Rect> out;
  out.push_back({0, 0, width, height, background});
  const int bar = static_cast<int>((frame * 24) % static_cast<std::uint64_t>(std::max(width, 1)));
  out.push_back({bar, 0, 40, height, frame % 2 ? 0xFF0000u : 0x0000FFu});
  for (int bit = 0; bit < kCounterBits; ++bit) {
    const bool one = ((frame >> bit) & 1u) != 0;
    out.push_back({bit * kCounterSquare, 0, kCounterSquare, kCounterSquare, one ? 0xFFFFFFu : 0x000000u});
  }
  return out;
}

// Paints rectangles into a tightly packed BGRA picture, each cut to the picture.
inline void paint(std::span<std::uint8_t> bgra, int width, int height, const std::vector<Rect>& rects) {
  for (const Rect& r : rects) {
    const int x0 = std::clamp(r.x, 0, width), x1 = std::clamp(r.x + r.width, 0, width);
    const int y0 = std::clamp(r.y, 0, height), y1 = std::clamp(r.y + r.height, 0, height);
    const std::uint8_t px[4] = {static_cast<std::uint8_t>(r.rgb), static_cast<std::uint8_t>(r.rgb >> 8),
                                static_cast<std::uint8_t>(r.rgb >> 16), 0xFF};
    for (int y = y0; y < y1; ++y) {
      std::uint8_t* row = bgra.data() + (static_cast<std::size_t>(y) * width + x0) * 4;
      for (int x = x0; x < x1; ++x, row += 4)
        std::copy(px, px + 4, row);
    }
  }
}

}  // namespace velto_testing::pattern
