#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "capture_layer/encoder.hpp"
#include "capture_layer/frame.hpp"
#include "velto_base/error.hpp"

// How a captured frame reaches the segment encoder: the encoder size of a source, the choice
// between the zero-copy surface and a CPU buffer, and the CPU conversions.
namespace qz_recorder::pipeline {

// Always even; width 160 to 4096, height 64 to 2304.
struct EncoderSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const EncoderSize&, const EncoderSize&) = default;
};

// The size a source of this capture size is encoded at: one factor for both sides, grown to the
// minimum and shrunk to the maximum.
EncoderSize encoder_size(std::uint32_t capture_width, std::uint32_t capture_height);

// The footage bitrate at an encoder size: 8 Mbit/s at 1920 x 1080, in proportion to the pixels.
std::uint32_t footage_bitrate(std::uint32_t width, std::uint32_t height);

// Process-wide switches, read from the environment the first time they are asked for.
bool nv12_input_enabled();     // VELTO_NV12_INPUT; off by default on Linux
bool force_cpu_encode();       // BRINDLEX_FORCE_CPU_ENCODE
bool hw_transcode_disabled();  // BRINDLEX_DISABLE_HW_TRANSCODE (as logged; the encoder rereads it)

// The NV12 switch from its variable (capture_layer::env_switch) and the platform default.
bool nv12_input_from(std::optional<bool> variable, bool platform_default);

enum class EncodePath : std::uint8_t { GpuSurface, CpuBuffer };
// "gpu-surface (send_frame)" or "cpu-buffer (send_frame_buffer)".
std::string_view encode_path_name(EncodePath path);

// The surface goes to the encoder as it is only when NV12 input is off, the frame has exactly the
// encoder size and the CPU path is not forced.
EncodePath choose_encode_path(bool nv12_input, std::uint32_t frame_width, std::uint32_t frame_height,
                              EncoderSize encoder, bool force_cpu);

// What the encode path keeps of its video pipeline.
struct EncodeState {
  std::string source_id;
  std::uint64_t seq = 0;  // the current segment, for the path log
  EncoderSize encoder;
  bool nv12_input = false;  // as read when the pipeline was created
  struct Logged {
    EncodePath path;
    std::uint32_t width, height;
  };
  std::optional<Logged> last_logged;
};

// Hands one frame to the open encoder by the chosen path: the surface, or the readback, which the
// encoder resizes to its size (and converts to NV12 when that is its input) off the calling thread.
// Errors: "frame readback failed: {}", "frame scale failed ({}x{} -> {}x{})" (a picture the resize
// cannot take), or the encoder's own.
velto_base::Status encode_frame(EncodeState& state, capture_layer::SegmentEncoder& encoder,
                                capture_layer::Frame& frame);

// Logs "qz-recorder: encode path" when the path or the frame size changed since the last log.
void log_encode_path(EncodeState& state, std::uint32_t frame_width, std::uint32_t frame_height, bool gpu);

// Resizes tightly packed BGRA pixels to the target size; nothing when the input is not exactly
// width x height x 4 bytes or the resizer fails.
std::optional<std::vector<std::uint8_t>> scale_bgra(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                                    std::uint32_t height, std::uint32_t target_width,
                                                    std::uint32_t target_height);

// BGRA to NV12 with the BT.601 limited-range integer formulas: a luma plane of W x H bytes, then
// H / 2 rows of W bytes of interleaved U, V. W and H must be even and not zero and the input
// exactly W x H x 4 bytes, else "nv12 convert failed ({}x{})".
velto_base::Result<std::vector<std::uint8_t>> nv12_convert(std::span<const std::uint8_t> bgra,
                                                           std::uint32_t width, std::uint32_t height);

}  // namespace qz_recorder::pipeline
