#include <fmt/format.h>

#include "capture_layer/frame.hpp"

namespace capture_layer {

// The X server's shared-memory image is already CPU memory: mapping it is a view, no copy.
Result<FrameBuffer> Frame::buffer() {
  const Surface& s = surface_;
  const std::uint64_t row = static_cast<std::uint64_t>(s.width) * bytes_per_pixel(s.color_format);
  const std::uint64_t mapped = static_cast<std::uint64_t>(s.height) * s.row_pitch;
  if (s.row_pitch < row || s.bytes.size() < mapped) {
    return velto_base::fail(
        fmt::format("capture readback error: image of {} bytes cannot hold {}x{} pixels at a row pitch of {}",
                    s.bytes.size(), s.width, s.height, s.row_pitch));
  }
  return FrameBuffer(s.bytes.first(mapped), s.width, s.height, s.row_pitch,
                     static_cast<std::uint32_t>(mapped), s.color_format, *buffer_);
}

}  // namespace capture_layer
