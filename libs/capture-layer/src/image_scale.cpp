#include "capture_layer/image_scale.hpp"

namespace capture_layer {

bool bgra_to_nv12(const std::uint8_t* bgra, std::uint32_t stride, std::uint32_t width, std::uint32_t height,
                  const Nv12Planes& out) {
  if (width == 0 || height == 0 || width % 2 != 0 || height % 2 != 0 || stride < width * 4) return false;
  // The formulas are fixed to the integer: no library's rounding may stand in for them.
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* row = bgra + static_cast<std::size_t>(y) * stride;
    std::uint8_t* dst = out.y + static_cast<std::size_t>(y) * out.y_stride;
    for (std::uint32_t x = 0; x < width; ++x) {
      const int b = row[x * 4], g = row[x * 4 + 1], r = row[x * 4 + 2];
      dst[x] = static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
    }
  }
  for (std::uint32_t j = 0; j < height / 2; ++j) {
    const std::uint8_t* top = bgra + static_cast<std::size_t>(2 * j) * stride;
    const std::uint8_t* bottom = top + stride;
    std::uint8_t* dst = out.uv + static_cast<std::size_t>(j) * out.uv_stride;
    for (std::uint32_t k = 0; k < width / 2; ++k) {
      const std::size_t i = std::size_t{k} * 8;
      const int b = (top[i] + top[i + 4] + bottom[i] + bottom[i + 4]) >> 2;
      const int g = (top[i + 1] + top[i + 5] + bottom[i + 1] + bottom[i + 5]) >> 2;
      const int r = (top[i + 2] + top[i + 6] + bottom[i + 2] + bottom[i + 6]) >> 2;
      dst[2 * k] = static_cast<std::uint8_t>((((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128) & 0xFF);
      dst[2 * k + 1] = static_cast<std::uint8_t>((((112 * r - 94 * g - 18 * b + 128) >> 8) + 128) & 0xFF);
    }
  }
  return true;
}

}  // namespace capture_layer
