#include "qz_recorder/audio/mft.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "audio_support.hpp"

using namespace qz_recorder::audio::mft;
using audio_support::as_bytes;
using audio_support::from_bytes;
using audio_support::stereo_tone;

namespace {

std::unique_ptr<Transform> make(velto_base::Result<std::unique_ptr<Transform>> r) {
  if (!r) throw std::runtime_error(r.error().chain());
  return std::move(*r);
}

std::vector<std::uint8_t> concat(const std::vector<Chunk>& chunks) {
  std::vector<std::uint8_t> out;
  for (const Chunk& c : chunks)
    out.insert(out.end(), c->begin(), c->end());
  return out;
}

// Pushes `bytes` in blocks of `block` bytes and drains; every chunk that came out, in order.
std::vector<Chunk> run_through(Transform& t, const std::vector<std::uint8_t>& bytes, std::size_t block) {
  std::vector<Chunk> out;
  for (std::size_t at = 0; at < bytes.size(); at += block) {
    auto chunks = t.process_input(std::span(bytes).subspan(at, std::min(block, bytes.size() - at)));
    if (!chunks) throw std::runtime_error(chunks.error().chain());
    out.insert(out.end(), chunks->begin(), chunks->end());
  }
  auto rest = t.drain();
  if (!rest) throw std::runtime_error(rest.error().chain());
  out.insert(out.end(), rest->begin(), rest->end());
  return out;
}

// The best normalised correlation of `b` against `a` over lags 0 to max_lag (b delayed).
double best_correlation(const std::vector<float>& a, const std::vector<float>& b, std::size_t max_lag,
                        std::size_t length) {
  double best = -1;
  for (std::size_t lag = 0; lag <= max_lag; ++lag) {
    if (lag + length > b.size() || length > a.size()) break;
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < length; ++i) {
      ab += double(a[i]) * b[i + lag];
      aa += double(a[i]) * a[i];
      bb += double(b[i + lag]) * b[i + lag];
    }
    if (aa > 0 && bb > 0) best = std::max(best, ab / std::sqrt(aa * bb));
  }
  return best;
}

}  // namespace

TEST(InputClock, DurationsOfBlocks) {
  struct Case {
    std::size_t bytes;
    std::uint64_t rate;
    std::int64_t duration;
  } cases[] = {
      {19'200, 192'000, 1'000'000},  // 100 ms of 48 kHz stereo into the encoder
      {3, 192'000, 156},             // 156.25 truncated
      {2, 16'000, 1'250},            // two bytes into the decoder
      {4, 176'400, 226},             // one frame into a 44.1 kHz resampler
      {1'000, 0, 0},                 // no byte rate: no duration
  };
  for (const Case& c : cases) {
    EXPECT_EQ(input_duration(c.bytes, c.rate), c.duration) << c.bytes << " at " << c.rate;
  }
}

TEST(Transform, InputClockRunsOnPushedBytesOnly) {
  auto encoder = make(Transform::new_aac_encoder());
  EXPECT_EQ(encoder->input_bytes_per_second(), 192'000u);
  std::vector<std::uint8_t> block(19'200, 0);
  ASSERT_TRUE(encoder->process_input(block));
  EXPECT_EQ(encoder->sample_time(), 1'000'000);
  ASSERT_TRUE(encoder->process_input(block));
  EXPECT_EQ(encoder->sample_time(), 2'000'000);
  // An empty block does nothing at all.
  auto none = encoder->process_input({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(encoder->sample_time(), 2'000'000);

  auto decoder = make(Transform::new_aac_decoder());
  EXPECT_EQ(decoder->input_bytes_per_second(), 16'000u);
  // Two bytes are no AAC frame; whether the decoder refuses them or not, the clock has moved.
  const std::uint8_t junk[2] = {0, 0};
  (void)decoder->process_input(junk);
  EXPECT_EQ(decoder->sample_time(), 1'250);

  EXPECT_EQ(make(Transform::new_resampler(44'100))->input_bytes_per_second(), 176'400u);
}

TEST(Transform, EncodesRawAacFramesThatDecodeBackToTheTone) {
  auto encoder = make(Transform::new_aac_encoder());
  const auto tone = stereo_tone(1000, 1.0, 0.5);
  // Blocks of odd sizes: the encoder still gets whole 1,024-sample frames.
  const std::vector<Chunk> frames = run_through(*encoder, as_bytes(tone), 4'099);
  // 48,000 samples plus the encoder's 1,024 of priming, in frames of 1,024.
  EXPECT_GE(frames.size(), 47u);
  EXPECT_LE(frames.size(), 49u);
  for (const Chunk& f : frames) {
    ASSERT_FALSE(f->empty());
    // Raw frames: no ADTS sync word.
    EXPECT_FALSE(f->size() >= 2 && (*f)[0] == 0xFF && ((*f)[1] & 0xF0) == 0xF0);
  }

  auto decoder = make(Transform::new_aac_decoder());
  std::vector<std::uint8_t> pcm;
  for (const Chunk& f : frames) {
    auto out = decoder->process_input(*f);
    ASSERT_TRUE(out) << out.error().chain();
    auto bytes = concat(*out);
    pcm.insert(pcm.end(), bytes.begin(), bytes.end());
  }
  auto rest = decoder->drain();
  ASSERT_TRUE(rest);
  auto tail = concat(*rest);
  pcm.insert(pcm.end(), tail.begin(), tail.end());
  ASSERT_EQ(pcm.size() % 4, 0u);

  const auto decoded = audio_support::left_channel(from_bytes(pcm));
  EXPECT_GE(decoded.size(), 48'000u);
  const auto original = audio_support::left_channel(tone);
  // The decoded sound lags by the encoder's priming; past it, it is the tone.
  EXPECT_GT(best_correlation(original, decoded, 3'000, 40'000), 0.95);
  EXPECT_NEAR(audio_support::tone_amplitude(decoded, 1000), 0.5, 0.05);
}

TEST(Transform, ShortInputWaitsForTheDrain) {
  auto encoder = make(Transform::new_aac_encoder());
  const auto bytes = as_bytes(stereo_tone(440, 0.01, 0.5));  // 480 samples: less than a frame
  auto out = encoder->process_input(bytes);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->empty());
  auto rest = encoder->drain();
  ASSERT_TRUE(rest) << rest.error().chain();
  EXPECT_FALSE(rest->empty());
}

TEST(Transform, ResamplesToFortyEightKilohertz) {
  auto resampler = make(Transform::new_resampler(44'100));
  const auto tone = stereo_tone(1000, 1.0, 0.5, 44'100);
  const std::size_t chunk_bytes = 4'410 * 4;  // 100 ms
  const std::vector<std::uint8_t> out = concat(run_through(*resampler, as_bytes(tone), chunk_bytes));
  ASSERT_EQ(out.size() % 4, 0u);
  const std::int64_t frames = static_cast<std::int64_t>(out.size() / 4);
  EXPECT_LE(std::llabs(frames - 48'000), 4'800);
  // Still a 1 kHz tone, now at 48 kHz.
  const auto left = audio_support::left_channel(from_bytes(out));
  EXPECT_NEAR(audio_support::tone_amplitude(left, 1000, 48'000), 0.5, 0.05);
}

TEST(Transform, ResamplerAtFortyEightKilohertzPassesTheSamples) {
  auto resampler = make(Transform::new_resampler(48'000));
  const auto bytes = as_bytes(stereo_tone(440, 0.5, 0.5));
  // A block that splits a frame: the split frame waits for its other half.
  const std::vector<std::uint8_t> out = concat(run_through(*resampler, bytes, 4'801));
  EXPECT_EQ(out, bytes);
}
