#include "qz_recorder/audio/mft.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "mft_backend.hpp"
#include "velto_base/panic.hpp"

namespace qz_recorder::audio::mft {

namespace {

constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr std::uint32_t kMaxPcmRate = 1'073'741'823;

// 16-bit stereo: four bytes per frame.
std::uint64_t pcm_byte_rate(std::uint32_t rate) {
  if (rate > kMaxPcmRate) velto_base::panic(fmt::format("PCM rate {} does not fit a 32-bit byte rate", rate));
  return std::uint64_t{rate} * 4;
}

}  // namespace

std::int64_t input_duration(std::size_t bytes, std::uint64_t bytes_per_second) {
  if (bytes_per_second == 0) return 0;
  std::int64_t product = 0;
  if (bytes > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
      __builtin_mul_overflow(static_cast<std::int64_t>(bytes), kTicksPerSecond, &product)) {
    velto_base::panic(fmt::format("duration of a {}-byte audio block overflows", bytes));
  }
  return product / static_cast<std::int64_t>(bytes_per_second);
}

Transform::Transform(std::unique_ptr<Codec> codec, std::uint64_t input_bytes_per_second)
    : codec_(std::move(codec)), input_bytes_per_second_(input_bytes_per_second) {}

Transform::~Transform() = default;

velto_base::Result<std::unique_ptr<Transform>> Transform::new_resampler(std::uint32_t input_rate) {
  const std::uint64_t byte_rate = pcm_byte_rate(input_rate);
  auto codec = VELTO_TRY(open_resampler_codec(input_rate));
  return std::unique_ptr<Transform>(new Transform(std::move(codec), byte_rate));
}

velto_base::Result<std::unique_ptr<Transform>> Transform::new_aac_encoder() {
  auto codec = VELTO_TRY(open_aac_encoder_codec());
  return std::unique_ptr<Transform>(new Transform(std::move(codec), pcm_byte_rate(kOutputRate)));
}

velto_base::Result<std::unique_ptr<Transform>> Transform::new_aac_decoder() {
  auto codec = VELTO_TRY(open_aac_decoder_codec());
  return std::unique_ptr<Transform>(new Transform(std::move(codec), kAacBitrate / 8));
}

velto_base::Result<std::vector<Chunk>> Transform::process_input(std::span<const std::uint8_t> bytes) {
  std::vector<Chunk> out;
  if (bytes.empty()) return out;
  const std::int64_t duration = input_duration(bytes.size(), input_bytes_per_second_);
  const std::int64_t time = sample_time_;
  sample_time_ += duration;
  VELTO_TRY(codec_->push(bytes, time, std::max<std::int64_t>(duration, 1), out));
  return out;
}

velto_base::Result<std::vector<Chunk>> Transform::drain() {
  std::vector<Chunk> out;
  VELTO_TRY(codec_->drain(out));
  return out;
}

}  // namespace qz_recorder::audio::mft
