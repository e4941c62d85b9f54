#include "capture_layer/frame.hpp"

#include <cstring>

namespace capture_layer {

std::uint32_t bytes_per_pixel(ColorFormat format) {
  return format == kRgba16Float ? 8 : 4;
}

std::span<const std::uint8_t> FrameBuffer::unpadded_bytes() {
  // The packing test uses 4 bytes whatever the format, so 8-byte pixels always take the copy.
  if (static_cast<std::uint64_t>(width_) * 4 == row_pitch_) return mapped_;

  const std::size_t bpp = bytes_per_pixel(color_format_);
  const std::size_t row_size = width_ * bpp;
  const std::size_t frame_size = row_size * height_;
  if (buffer_->size() < frame_size) buffer_->resize(frame_size);
  std::uint8_t* out = buffer_->data();
  const std::uint8_t* in = mapped_.data();
  const std::size_t pitch = row_pitch_;
  parallel_rows(height_, [&](std::uint32_t first, std::uint32_t end) {
    for (std::uint32_t y = first; y < end; ++y)
      std::memcpy(out + y * row_size, in + y * pitch, row_size);
  });
  return {buffer_->data(), frame_size};
}

}  // namespace capture_layer
