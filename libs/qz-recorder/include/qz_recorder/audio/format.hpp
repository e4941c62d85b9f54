#pragma once

#include <cstdint>
#include <span>
#include <vector>

// Sample conversions of the captured sound.
namespace qz_recorder::audio::format {

// Interleaved float samples of `channels` channels (0 and 1 both mean mono) to interleaved stereo
// 16-bit: left is a frame's first sample, right its second (the first again for mono), further
// channels dropped, a partial last frame ignored. Each value is clamped to [-1, 1], multiplied by
// 32,767 and truncated towards zero; NaN gives 0.
std::vector<std::int16_t> to_stereo_i16(std::span<const float> samples, std::uint16_t channels);

// 16-bit samples as floats: each divided by 32,768.
std::vector<float> i16_to_float(std::span<const std::int16_t> samples);

}  // namespace qz_recorder::audio::format
