#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "velto_base/error.hpp"

// The three audio transforms of the recorder: the resampler (16-bit stereo at any rate to 16-bit
// stereo at 48 kHz), the AAC-LC encoder (48 kHz 16-bit stereo to raw AAC frames at 128 kbit/s) and
// the AAC decoder (raw AAC frames back to 48 kHz 16-bit stereo). Each is a small synchronous
// object: push bytes in, get back every block it has ready, drain it once at the end.
namespace qz_recorder::audio::mft {

// One output block, immutable and cheaply shared: one raw AAC frame (1,024 samples per channel, no
// ADTS header) from the encoder, a run of interleaved little-endian 16-bit stereo PCM from the
// resampler and the decoder.
using Chunk = std::shared_ptr<const std::vector<std::uint8_t>>;

inline constexpr std::uint32_t kOutputRate = 48'000;
inline constexpr std::uint32_t kAacBitrate = 128'000;
inline constexpr std::uint32_t kAacFrameSamples = 1'024;

// The input clock, in units of 100 ns: the duration of a block of `bytes` at `bytes_per_second`
// (truncated; 0 when the rate is 0).
std::int64_t input_duration(std::size_t bytes, std::uint64_t bytes_per_second);

// What a transform does with its input; one per codec library (see mft_backend.hpp).
class Codec;

// Used by one thread at a time.
class Transform {
 public:
  // Rates above 1,073,741,823 are a fatal internal error (the byte rate would not fit 32 bits).
  static velto_base::Result<std::unique_ptr<Transform>> new_resampler(std::uint32_t input_rate);
  static velto_base::Result<std::unique_ptr<Transform>> new_aac_encoder();
  static velto_base::Result<std::unique_ptr<Transform>> new_aac_decoder();

  ~Transform();
  Transform(const Transform&) = delete;
  Transform& operator=(const Transform&) = delete;

  // Pushes one block and returns every output block now ready; an empty block returns nothing and
  // does nothing else. The decoder takes one whole AAC frame per block. A failed push drops the
  // outputs it had collected.
  velto_base::Result<std::vector<Chunk>> process_input(std::span<const std::uint8_t> bytes);
  // Everything the transform still holds; once, after the last input.
  velto_base::Result<std::vector<Chunk>> drain();

  // The time the next input block gets (100 ns units): the sum of the durations of the blocks
  // pushed so far, whatever the wall clock did.
  std::int64_t sample_time() const { return sample_time_; }
  std::uint64_t input_bytes_per_second() const { return input_bytes_per_second_; }

 private:
  Transform(std::unique_ptr<Codec> codec, std::uint64_t input_bytes_per_second);

  std::unique_ptr<Codec> codec_;
  std::int64_t sample_time_ = 0;
  std::uint64_t input_bytes_per_second_ = 0;
};

}  // namespace qz_recorder::audio::mft
