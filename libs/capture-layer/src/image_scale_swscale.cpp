#include <climits>

extern "C" {
#include <libswscale/swscale.h>
}

#include "capture_layer/image_scale.hpp"

namespace capture_layer {
namespace {

// One resizer per thread, kept between calls: a capture thread resizes frames of one size.
struct CachedContext {
  SwsContext* ctx = nullptr;
  ~CachedContext() { sws_freeContext(ctx); }
};

}  // namespace

std::optional<std::vector<std::uint8_t>> resize_bgra(std::span<const std::uint8_t> pixels,
                                                     std::uint32_t width, std::uint32_t height,
                                                     std::uint32_t target_width,
                                                     std::uint32_t target_height) {
  if (width == 0 || height == 0 || target_width == 0 || target_height == 0) return std::nullopt;
  if (pixels.size() != static_cast<std::uint64_t>(width) * height * 4) return std::nullopt;
  // libswscale takes int sizes and strides.
  constexpr std::uint32_t kMax = INT_MAX / 4;
  if (width > kMax || height > kMax || target_width > kMax || target_height > kMax) return std::nullopt;

  thread_local CachedContext cache;
  cache.ctx =
      sws_getCachedContext(cache.ctx, static_cast<int>(width), static_cast<int>(height), AV_PIX_FMT_BGRA,
                           static_cast<int>(target_width), static_cast<int>(target_height), AV_PIX_FMT_BGRA,
                           SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (cache.ctx == nullptr) return std::nullopt;

  std::vector<std::uint8_t> out(static_cast<std::size_t>(target_width) * target_height * 4);
  const std::uint8_t* src[4] = {pixels.data(), nullptr, nullptr, nullptr};
  const int src_stride[4] = {static_cast<int>(width * 4), 0, 0, 0};
  std::uint8_t* dst[4] = {out.data(), nullptr, nullptr, nullptr};
  const int dst_stride[4] = {static_cast<int>(target_width * 4), 0, 0, 0};
  const int rows = sws_scale(cache.ctx, src, src_stride, 0, static_cast<int>(height), dst, dst_stride);
  if (rows != static_cast<int>(target_height)) return std::nullopt;
  return out;
}

}  // namespace capture_layer
