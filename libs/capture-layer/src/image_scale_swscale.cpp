#include <climits>

extern "C" {
#include <libswscale/swscale.h>
}

#include "capture_layer/image_scale.hpp"

namespace capture_layer {
namespace {

// One resizer per thread, kept between calls: a thread resizes frames of one size.
struct CachedContext {
  SwsContext* ctx = nullptr;
  ~CachedContext() { sws_freeContext(ctx); }
};

bool fits(std::uint32_t stride, std::uint32_t width, std::uint32_t height) {
  return width > 0 && height > 0 && width <= kMaxConvertSide && height <= kMaxConvertSide &&
         stride >= width * 4 && stride <= INT_MAX;
}

}  // namespace

bool resize_bgra_into(const std::uint8_t* pixels, std::uint32_t stride, std::uint32_t width,
                      std::uint32_t height, std::uint8_t* out, std::uint32_t out_stride,
                      std::uint32_t target_width, std::uint32_t target_height) {
  if (!fits(stride, width, height) || !fits(out_stride, target_width, target_height)) return false;
  thread_local CachedContext cache;
  cache.ctx =
      sws_getCachedContext(cache.ctx, static_cast<int>(width), static_cast<int>(height), AV_PIX_FMT_BGRA,
                           static_cast<int>(target_width), static_cast<int>(target_height), AV_PIX_FMT_BGRA,
                           SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (cache.ctx == nullptr) return false;
  const std::uint8_t* src[4] = {pixels, nullptr, nullptr, nullptr};
  const int src_stride[4] = {static_cast<int>(stride), 0, 0, 0};
  std::uint8_t* dst[4] = {out, nullptr, nullptr, nullptr};
  const int dst_stride[4] = {static_cast<int>(out_stride), 0, 0, 0};
  return sws_scale(cache.ctx, src, src_stride, 0, static_cast<int>(height), dst, dst_stride) ==
         static_cast<int>(target_height);
}

std::optional<std::vector<std::uint8_t>> resize_bgra(std::span<const std::uint8_t> pixels,
                                                     std::uint32_t width, std::uint32_t height,
                                                     std::uint32_t target_width,
                                                     std::uint32_t target_height) {
  if (width == 0 || height == 0 || target_width == 0 || target_height == 0) return std::nullopt;
  if (width > kMaxConvertSide || target_width > kMaxConvertSide || target_height > kMaxConvertSide) {
    return std::nullopt;
  }
  if (pixels.size() != static_cast<std::uint64_t>(width) * height * 4) return std::nullopt;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(target_width) * target_height * 4);
  if (!resize_bgra_into(pixels.data(), width * 4, width, height, out.data(), target_width * 4, target_width,
                        target_height)) {
    return std::nullopt;
  }
  return out;
}

}  // namespace capture_layer
