#include <climits>
#include <cstdint>

#include <libyuv/convert_from_argb.h>
#include <libyuv/scale.h>

#include "capture_layer/image_scale.hpp"

namespace capture_layer {
namespace {

// libyuv counts sizes, strides and the offsets it forms from them in int.
bool fits(std::uint32_t stride, std::uint32_t row_bytes, std::uint32_t width, std::uint32_t height) {
  return width > 0 && height > 0 && width <= kMaxConvertSide && height <= kMaxConvertSide &&
         stride >= row_bytes && static_cast<std::uint64_t>(stride) * height <= INT_MAX;
}

bool planes_fit(const I420Planes& p, std::uint32_t width, std::uint32_t height) {
  const std::uint32_t cw = (width + 1) / 2, ch = (height + 1) / 2;
  return fits(p.y_stride, width, width, height) && fits(p.u_stride, cw, cw, ch) &&
         fits(p.v_stride, cw, cw, ch);
}

int as_int(std::uint32_t n) {
  return static_cast<int>(n);
}

}  // namespace

bool bgra_to_i420(const std::uint8_t* bgra, std::uint32_t stride, std::uint32_t width, std::uint32_t height,
                  const I420Planes& out) {
  if (!fits(stride, width * 4, width, height) || !planes_fit(out, width, height)) return false;
  // libyuv's ARGBToI420 is BT.601 limited range: the matrix and range the stream's VUI names.
  return libyuv::ARGBToI420(bgra, as_int(stride), out.y, as_int(out.y_stride), out.u, as_int(out.u_stride),
                            out.v, as_int(out.v_stride), as_int(width), as_int(height)) == 0;
}

bool scale_i420(const I420Planes& in, std::uint32_t width, std::uint32_t height, const I420Planes& out,
                std::uint32_t target_width, std::uint32_t target_height) {
  if (!planes_fit(in, width, height) || !planes_fit(out, target_width, target_height)) return false;
  return libyuv::I420Scale(in.y, as_int(in.y_stride), in.u, as_int(in.u_stride), in.v, as_int(in.v_stride),
                           as_int(width), as_int(height), out.y, as_int(out.y_stride), out.u,
                           as_int(out.u_stride), out.v, as_int(out.v_stride), as_int(target_width),
                           as_int(target_height), libyuv::kFilterBilinear) == 0;
}

}  // namespace capture_layer
