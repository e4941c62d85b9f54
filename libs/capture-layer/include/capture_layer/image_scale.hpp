#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// The CPU image conversions of the encode path: BGRA to I420 and I420 scaling on libyuv
// (image_scale_yuv.cpp), BGRA resizing on libswscale (image_scale_swscale.cpp: libyuv's BGRA scaler
// darkens by up to 1%), the NV12 formulas in portable code. Pixels called BGRA hold the bytes B, G,
// R, A in this order (libyuv's "ARGB"); rows run top to bottom.
namespace capture_layer {

// Planar YUV 4:2:0: a luma plane and two chroma planes of half the width and half the height.
struct I420Planes {
  std::uint8_t* y = nullptr;
  std::uint32_t y_stride = 0;
  std::uint8_t* u = nullptr;
  std::uint32_t u_stride = 0;
  std::uint8_t* v = nullptr;
  std::uint32_t v_stride = 0;
};

// A luma plane and one plane of interleaved U, V samples of half the height.
struct Nv12Planes {
  std::uint8_t* y = nullptr;
  std::uint32_t y_stride = 0;
  std::uint8_t* uv = nullptr;
  std::uint32_t uv_stride = 0;
};

// The largest side the conversions take (their libraries count in int).
inline constexpr std::uint32_t kMaxConvertSide = 1u << 16;

// BGRA to I420 with the BT.601 limited-range matrix (the colours the encoder's stream signals).
// The chroma planes of an odd size are rounded up ((width + 1) / 2 by (height + 1) / 2). False when a
// size is 0 or above kMaxConvertSide.
bool bgra_to_i420(const std::uint8_t* bgra, std::uint32_t stride, std::uint32_t width, std::uint32_t height,
                  const I420Planes& out);

// Resizes an I420 picture (chroma planes rounded up as above) into another with a bilinear filter,
// without cropping. False when a size is 0 or above kMaxConvertSide.
bool scale_i420(const I420Planes& in, std::uint32_t width, std::uint32_t height, const I420Planes& out,
                std::uint32_t target_width, std::uint32_t target_height);

// BGRA to NV12 by the fixed BT.601 limited-range integer formulas: Y = ((66R + 129G + 25B + 128) >> 8)
// + 16 per pixel; per 2 x 2 block the four pixels' B, G and R are averaged (sum >> 2), then
// U = ((-38R - 74G + 112B + 128) >> 8) + 128 and V = ((112R - 94G - 18B + 128) >> 8) + 128, each kept
// to its low 8 bits. Alpha is ignored. False when a size is 0 or odd.
bool bgra_to_nv12(const std::uint8_t* bgra, std::uint32_t stride, std::uint32_t width, std::uint32_t height,
                  const Nv12Planes& out);

// Resizes a BGRA image into a caller's buffer of the target size with a bilinear filter, without
// cropping. False when a size is 0 or above kMaxConvertSide, or the resizer fails.
bool resize_bgra_into(const std::uint8_t* pixels, std::uint32_t stride, std::uint32_t width,
                      std::uint32_t height, std::uint8_t* out, std::uint32_t out_stride,
                      std::uint32_t target_width, std::uint32_t target_height);

// Resizes a tightly packed BGRA image (4 bytes per pixel, rows top to bottom) to the target size
// with a bilinear filter, without cropping, into a new tightly packed buffer. Nothing when the
// input does not hold exactly width x height x 4 bytes, a size is 0 or the resizer fails.
std::optional<std::vector<std::uint8_t>> resize_bgra(std::span<const std::uint8_t> pixels,
                                                     std::uint32_t width, std::uint32_t height,
                                                     std::uint32_t target_width, std::uint32_t target_height);

}  // namespace capture_layer
