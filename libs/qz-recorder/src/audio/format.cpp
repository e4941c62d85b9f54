#include "qz_recorder/audio/format.hpp"

#include <algorithm>
#include <cmath>

namespace qz_recorder::audio::format {

namespace {

std::int16_t to_i16(float x) {
  if (std::isnan(x)) return 0;
  const float scaled = std::clamp(x, -1.0f, 1.0f) * 32767.0f;
  return static_cast<std::int16_t>(std::trunc(std::clamp(scaled, -32768.0f, 32767.0f)));
}

}  // namespace

std::vector<std::int16_t> to_stereo_i16(std::span<const float> samples, std::uint16_t channels) {
  const std::size_t c = std::max<std::size_t>(channels, 1);
  const std::size_t frames = samples.size() / c;
  std::vector<std::int16_t> out(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    const float left = samples[i * c];
    const float right = c >= 2 ? samples[i * c + 1] : left;
    out[i * 2] = to_i16(left);
    out[i * 2 + 1] = to_i16(right);
  }
  return out;
}

std::vector<float> i16_to_float(std::span<const std::int16_t> samples) {
  std::vector<float> out(samples.size());
  std::transform(samples.begin(), samples.end(), out.begin(),
                 [](std::int16_t s) { return static_cast<float>(s) / 32768.0f; });
  return out;
}

}  // namespace qz_recorder::audio::format
