#include "qz_recorder/encode_path.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "capture_layer/image_scale.hpp"
#include "pipeline/log_target.hpp"
#include "velto_log/log.hpp"

namespace qz_recorder::pipeline {
namespace {

std::uint32_t clamp_u32(double x) {
  if (!(x > 0)) return 0;
  if (x >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(x);
}

}  // namespace

EncoderSize encoder_size(std::uint32_t capture_width, std::uint32_t capture_height) {
  const double w = capture_width == 0 ? 1.0 : capture_width;
  const double h = capture_height == 0 ? 1.0 : capture_height;
  const double grow = std::max({160.0 / w, 64.0 / h, 1.0});
  const double w1 = w * grow;
  const double h1 = h * grow;
  const double shrink = std::min({4096.0 / w1, 2304.0 / h1, 1.0});
  const std::uint32_t w2 = clamp_u32(std::round(w1 * shrink));
  const std::uint32_t h2 = clamp_u32(std::round(h1 * shrink));
  std::uint32_t width = w2 >= 161 ? w2 : 160;
  std::uint32_t height = h2 >= 65 ? h2 : 64;
  width = std::min<std::uint32_t>(width, 4096) & ~1u;
  height = std::min<std::uint32_t>(height, 2304) & ~1u;
  return {width, height};
}

std::uint32_t footage_bitrate(std::uint32_t width, std::uint32_t height) {
  const double pixels = static_cast<double>(width) * static_cast<double>(height);
  return clamp_u32(std::round(pixels / 2'073'600.0 * 8'000'000.0));
}

bool nv12_input_from(std::optional<bool> variable, bool platform_default) {
  return variable.value_or(platform_default);
}

bool nv12_input_enabled() {
  // Linux has no emulated-ARM64 default: NV12 input is on only by the variable.
  static const bool on = nv12_input_from(capture_layer::env_switch("VELTO_NV12_INPUT"), false);
  return on;
}

bool force_cpu_encode() {
  static const bool on = capture_layer::env_switch("BRINDLEX_FORCE_CPU_ENCODE").value_or(false);
  return on;
}

bool hw_transcode_disabled() {
  static const bool on = capture_layer::env_switch("BRINDLEX_DISABLE_HW_TRANSCODE").value_or(false);
  return on;
}

std::string_view encode_path_name(EncodePath path) {
  return path == EncodePath::GpuSurface ? "gpu-surface (send_frame)" : "cpu-buffer (send_frame_buffer)";
}

EncodePath choose_encode_path(bool nv12_input, std::uint32_t frame_width, std::uint32_t frame_height,
                              EncoderSize encoder, bool force_cpu) {
  const bool gpu =
      !nv12_input && frame_width == encoder.width && frame_height == encoder.height && !force_cpu;
  return gpu ? EncodePath::GpuSurface : EncodePath::CpuBuffer;
}

void log_encode_path(EncodeState& state, std::uint32_t frame_width, std::uint32_t frame_height, bool gpu) {
  const EncodePath path = gpu ? EncodePath::GpuSurface : EncodePath::CpuBuffer;
  if (state.last_logged && state.last_logged->path == path && state.last_logged->width == frame_width &&
      state.last_logged->height == frame_height) {
    return;
  }
  state.last_logged = EncodeState::Logged{path, frame_width, frame_height};
  using velto_log::field;
  VLOG_FIELDS(
      velto_log::Level::Info, kLogTarget,
      VLOG_FIELD_LIST(field("source_id", state.source_id), field("seq", state.seq),
                      field("frame_w", frame_width), field("frame_h", frame_height),
                      field("encoder_w", state.encoder.width), field("encoder_h", state.encoder.height),
                      field("path", encode_path_name(path)), field("forced_cpu", force_cpu_encode()),
                      field("hw_transcode", !hw_transcode_disabled()), field("nv12_input", state.nv12_input)),
      "qz-recorder: encode path");
}

velto_base::Status encode_frame(EncodeState& state, capture_layer::SegmentEncoder& encoder,
                                capture_layer::Frame& frame) {
  const std::uint32_t fw = frame.width();
  const std::uint32_t fh = frame.height();
  const EncoderSize enc = state.encoder;
  const EncodePath path = choose_encode_path(state.nv12_input, fw, fh, enc, force_cpu_encode());
  if (path == EncodePath::GpuSurface) {
    log_encode_path(state, enc.width, enc.height, true);
    return encoder.send_frame(frame.surface(), frame.timestamp());
  }
  log_encode_path(state, fw, fh, false);

  auto readback = frame.buffer();
  if (!readback)
    return velto_base::fail(fmt::format("frame readback failed: {}", readback.error().message()));
  const std::span<const std::uint8_t> pixels = readback->unpadded_bytes();
  auto scale_failed = [&] {
    return velto_base::fail(
        fmt::format("frame scale failed ({}x{} -> {}x{})", fw, fh, enc.width, enc.height));
  };

  // Rows stay top to bottom here: this platform's encoder takes them in that order. The resize (and
  // with NV12 input the conversion by the same formulas as nv12_convert) runs on the encoder's own
  // thread, so a slow resize holds up no grab; the encoder copies the pixels before it returns.
  if (pixels.size() != static_cast<std::size_t>(fw) * fh * 4 || fw == 0 || fh == 0 ||
      fw > capture_layer::kMaxConvertSide || fh > capture_layer::kMaxConvertSide) {
    return scale_failed();
  }
  const capture_layer::Surface picture{
      .bytes = pixels, .width = fw, .height = fh, .row_pitch = fw * 4, .color_format = capture_layer::kBgra8};
  return encoder.send_frame_scaled(picture, frame.timestamp());
}

std::optional<std::vector<std::uint8_t>> scale_bgra(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                                    std::uint32_t height, std::uint32_t target_width,
                                                    std::uint32_t target_height) {
  return capture_layer::resize_bgra(pixels, width, height, target_width, target_height);
}

velto_base::Result<std::vector<std::uint8_t>> nv12_convert(std::span<const std::uint8_t> bgra,
                                                           std::uint32_t width, std::uint32_t height) {
  const std::size_t w = width;
  const std::size_t h = height;
  if (w == 0 || h == 0 || w % 2 != 0 || h % 2 != 0 || bgra.size() != w * h * 4) {
    return velto_base::fail(fmt::format("nv12 convert failed ({}x{})", width, height));
  }
  std::vector<std::uint8_t> out(w * h * 3 / 2);
  const capture_layer::Nv12Planes planes{
      .y = out.data(), .y_stride = width, .uv = out.data() + w * h, .uv_stride = width};
  if (!capture_layer::bgra_to_nv12(bgra.data(), width * 4, width, height, planes)) {
    return velto_base::fail(fmt::format("nv12 convert failed ({}x{})", width, height));
  }
  return out;
}

}  // namespace qz_recorder::pipeline
