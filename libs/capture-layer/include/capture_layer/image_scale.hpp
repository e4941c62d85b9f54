#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace capture_layer {

// Resizes a tightly packed BGRA image (4 bytes per pixel, rows top to bottom) to the target size
// with a bilinear filter, without cropping, into a new tightly packed buffer. Nothing when the
// input does not hold exactly width x height x 4 bytes, a size is 0 or the resizer fails.
std::optional<std::vector<std::uint8_t>> resize_bgra(std::span<const std::uint8_t> pixels,
                                                     std::uint32_t width, std::uint32_t height,
                                                     std::uint32_t target_width, std::uint32_t target_height);

}  // namespace capture_layer
