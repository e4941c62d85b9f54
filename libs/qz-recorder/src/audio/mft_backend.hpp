#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "qz_recorder/audio/mft.hpp"
#include "velto_base/error.hpp"

// The codec library behind the transforms: one file per library (mft_ffmpeg.cpp here).
namespace qz_recorder::audio::mft {

class Codec {
 public:
  virtual ~Codec() = default;
  // One non-empty block at `time` lasting `duration` (100 ns units); appends what is ready.
  virtual velto_base::Status push(std::span<const std::uint8_t> bytes, std::int64_t time,
                                  std::int64_t duration, std::vector<Chunk>& out) = 0;
  virtual velto_base::Status drain(std::vector<Chunk>& out) = 0;
};

velto_base::Result<std::unique_ptr<Codec>> open_resampler_codec(std::uint32_t input_rate);
velto_base::Result<std::unique_ptr<Codec>> open_aac_encoder_codec();
velto_base::Result<std::unique_ptr<Codec>> open_aac_decoder_codec();

}  // namespace qz_recorder::audio::mft
