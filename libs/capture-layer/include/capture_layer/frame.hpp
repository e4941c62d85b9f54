#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "velto_base/error.hpp"

namespace capture_layer {

using velto_base::Result;

// Pixel format of a frame, as its DXGI format number (also the Windows Runtime DirectXPixelFormat
// value), so stored numbers mean the same on every platform.
enum class ColorFormat : std::uint32_t {};
inline constexpr ColorFormat kBgra8{87};        // B, G, R, A bytes per pixel
inline constexpr ColorFormat kRgba16Float{10};  // four 16-bit floats per pixel

// 8 for four 16-bit floats, 4 for every other format.
std::uint32_t bytes_per_pixel(ColorFormat format);

// Size of a capture session's frame buffer: one 3840 x 2160 frame at 4 bytes per pixel, so frames
// up to 4K need no allocation for their packed copy.
inline constexpr std::size_t kFrameBufferBytes = 33'177'600;

// A captured image in memory the CPU can read (on Linux: the X server's shared-memory image).
// Rows run from top to bottom, `row_pitch` bytes apart.
struct Surface {
  std::span<const std::uint8_t> bytes;  // at least height x row_pitch bytes
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t row_pitch = 0;
  ColorFormat color_format = kBgra8;
};

// The readback of one frame: the mapped image and the session's frame buffer, borrowed from the
// frame it came from (it must not outlive that frame).
class FrameBuffer {
 public:
  // height x row_pitch bytes, as mapped.
  std::span<const std::uint8_t> mapped_bytes() const { return mapped_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::uint32_t row_pitch() const { return row_pitch_; }
  std::uint32_t depth_pitch() const { return depth_pitch_; }
  ColorFormat color_format() const { return color_format_; }

  // A tightly packed image: width x height pixels, rows top to bottom, each row width x
  // bytes-per-pixel bytes. The mapped bytes themselves when the rows carry no padding; otherwise
  // a copy (made on all workers of the row-copy pool) in the borrowed frame buffer, which grows
  // once for frames larger than it and keeps that size.
  std::span<const std::uint8_t> unpadded_bytes();

 private:
  friend class Frame;
  FrameBuffer(std::span<const std::uint8_t> mapped, std::uint32_t width, std::uint32_t height,
              std::uint32_t row_pitch, std::uint32_t depth_pitch, ColorFormat format,
              std::vector<std::uint8_t>& buffer)
      : mapped_(mapped),
        width_(width),
        height_(height),
        row_pitch_(row_pitch),
        depth_pitch_(depth_pitch),
        color_format_(format),
        buffer_(&buffer) {}

  std::span<const std::uint8_t> mapped_;
  std::uint32_t width_, height_, row_pitch_, depth_pitch_;
  ColorFormat color_format_;
  std::vector<std::uint8_t>* buffer_;
};

// One captured image, valid only during one on_frame_arrived call.
class Frame {
 public:
  Frame(Surface surface, std::int64_t timestamp, std::optional<std::int32_t> title_bar_height,
        std::vector<std::uint8_t>& buffer)
      : surface_(surface), timestamp_(timestamp), title_bar_height_(title_bar_height), buffer_(&buffer) {}

  std::uint32_t width() const { return surface_.width; }
  std::uint32_t height() const { return surface_.height; }
  // Capture time in 100 ns units of a monotonic clock.
  std::int64_t timestamp() const { return timestamp_; }
  ColorFormat color_format() const { return surface_.color_format; }
  // Window captures only: the height of the window frame above the client area.
  std::optional<std::int32_t> title_bar_height() const { return title_bar_height_; }
  // The captured image itself, for the encoder's zero-copy path.
  const Surface& surface() const { return surface_; }

  // The readback: the image mapped for the CPU. Fails with "capture readback error: {}".
  Result<FrameBuffer> buffer();

 private:
  Surface surface_;
  std::int64_t timestamp_;
  std::optional<std::int32_t> title_bar_height_;
  std::vector<std::uint8_t>* buffer_;
};

// Runs body(first_row, end_row) over [0, rows) in contiguous pieces, one per worker of the
// process-wide row-copy pool, concurrently; returns when every piece is done.
void parallel_rows(std::uint32_t rows, const std::function<void(std::uint32_t, std::uint32_t)>& body);

}  // namespace capture_layer
