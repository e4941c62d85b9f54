#include "qz_recorder/audio/mixdown.hpp"

#include <gtest/gtest.h>

#include "audio_support.hpp"
#include "qz_recorder/audio/mft.hpp"
#include "qz_recorder/audio/writer.hpp"
#include "velto_isobmff/reader.hpp"
#include "velto_isobmff_testing/fixtures.hpp"
#include "velto_testing/temp_dir.hpp"

using namespace qz_recorder::audio;
namespace fs = std::filesystem;

namespace {

// An M4A of a stereo tone, encoded by our own encoder and written as the writer writes it.
void write_tone_m4a(const fs::path& path, double hz, double seconds, double amplitude) {
  auto enc = mft::Transform::new_aac_encoder();
  if (!enc) throw std::runtime_error(enc.error().chain());
  const auto bytes = audio_support::as_bytes(audio_support::stereo_tone(hz, seconds, amplitude));
  std::vector<mft::Chunk> frames;
  for (std::size_t at = 0; at < bytes.size(); at += 19'200) {
    auto out =
        (*enc)->process_input(std::span(bytes).subspan(at, std::min<std::size_t>(19'200, bytes.size() - at)));
    if (!out) throw std::runtime_error(out.error().chain());
    frames.insert(frames.end(), out->begin(), out->end());
  }
  auto rest = (*enc)->drain();
  if (!rest) throw std::runtime_error(rest.error().chain());
  frames.insert(frames.end(), rest->begin(), rest->end());
  auto written = writer::write_m4a(frames, path);
  if (!written) throw std::runtime_error(written.error().chain());
}

std::vector<float> tail(const std::vector<float>& x, std::size_t n) {
  return std::vector<float>(x.end() - static_cast<std::ptrdiff_t>(std::min(n, x.size())), x.end());
}

}  // namespace

TEST(MixSaturating, Table) {
  struct Case {
    std::vector<std::int16_t> a, b, out;
  } cases[] = {
      {{30'000}, {10'000}, {32'767}}, {{-30'000}, {-10'000}, {-32'768}},
      {{1'000}, {-1'000}, {0}},       {{32'767, -32'768}, {32'767, -32'768}, {32'767, -32'768}},
      {{1, 2, 3}, {10}, {11, 2, 3}},  // the shorter one is silence past its end
      {{}, {-4, 5}, {-4, 5}},         {{}, {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mixdown::mix_saturating(c.a, c.b), c.out);
  }
}

TEST(DecodeToPcm, OneFrameIsAThousandAndTwentyFourStereoFrames) {
  velto_testing::TempDir dir;
  write_tone_m4a(dir / "a.m4a", 440, 0.5, 0.5);
  auto r = velto_isobmff::Reader::open(dir / "a.m4a");
  ASSERT_TRUE(r);
  const std::uint32_t frames = r->track(1)->sample_count();
  auto pcm = mixdown::decode_to_pcm(dir / "a.m4a");
  ASSERT_TRUE(pcm) << pcm.error().chain();
  EXPECT_EQ(pcm->size(), std::size_t{frames} * 1024 * 2);
  EXPECT_NEAR(audio_support::tone_amplitude(audio_support::left_channel(*pcm), 440), 0.5, 0.05);
}

TEST(Mixdown, BothTonesInTheOutputAsLongAsTheLongerTrack) {
  velto_testing::TempDir dir;
  write_tone_m4a(dir / "desktop.m4a", 440, 1.0, 0.3);
  write_tone_m4a(dir / "mic.m4a", 1000, 2.0, 0.3);
  ASSERT_TRUE(mixdown::mixdown(dir / "desktop.m4a", dir / "mic.m4a", dir / "mix.m4a"));

  const auto d = audio_support::decode_audio(dir / "mix.m4a");
  ASSERT_EQ(d.error, "");
  EXPECT_EQ(d.codec, "aac");
  EXPECT_EQ(d.profile, "LC");
  EXPECT_EQ(d.sample_rate, 48'000);
  EXPECT_EQ(d.channels, 2);
  // Two seconds, plus each encoding's priming and its last partial frame.
  EXPECT_GE(d.left.size(), 96'000u);
  EXPECT_LE(d.left.size(), 96'000u + 4 * 1024);
  const std::vector<float> both(d.left.begin() + 4'096, d.left.begin() + 48'000);
  EXPECT_NEAR(audio_support::tone_amplitude(both, 440), 0.3, 0.05);
  EXPECT_NEAR(audio_support::tone_amplitude(both, 1000), 0.3, 0.05);
  // Past the end of the shorter track the longer one is alone, at its own level (no gain).
  const std::vector<float> end = tail(d.left, 24'000);
  EXPECT_LT(audio_support::tone_amplitude(end, 440), 0.02);
  EXPECT_NEAR(audio_support::tone_amplitude(end, 1000), 0.3, 0.05);
}

TEST(Mixdown, TwoEmptyTracksGiveTheDrainOnly) {
  velto_testing::TempDir dir;
  ASSERT_TRUE(writer::write_m4a({}, dir / "a.m4a"));
  ASSERT_TRUE(writer::write_m4a({}, dir / "b.m4a"));
  ASSERT_TRUE(mixdown::mixdown(dir / "a.m4a", dir / "b.m4a", dir / "mix.m4a"));
  auto r = velto_isobmff::Reader::open(dir / "mix.m4a");
  ASSERT_TRUE(r) << r.error().chain();
  ASSERT_NE(r->track(1), nullptr);
  EXPECT_EQ(r->track(1)->handler_type(), velto_isobmff::FourCC("soun"));
  EXPECT_LE(r->track(1)->sample_count(), 1u);
}

TEST(Mixdown, FailuresWriteNoOutput) {
  velto_testing::TempDir dir;
  write_tone_m4a(dir / "tone.m4a", 440, 0.2, 0.3);
  auto video = velto_isobmff_testing::encode_h264({.frames = 2});
  velto_isobmff_testing::write_h264_segment(dir / "video.mp4", video, 90'000, 30);
  velto_testing::write_file(dir / "junk.m4a", "not an mp4 at all");

  struct Case {
    const char* name;
    fs::path first, second;
    std::string message;
  } cases[] = {
      {"no sound track", dir / "tone.m4a", dir / "video.mp4", "no audio track to decode"},
      {"missing first", dir / "nope.m4a", dir / "tone.m4a", "open " + (dir / "nope.m4a").string()},
      {"missing second", dir / "tone.m4a", dir / "nope.m4a", "open " + (dir / "nope.m4a").string()},
      {"not an MP4", dir / "junk.m4a", dir / "tone.m4a", "read " + (dir / "junk.m4a").string()},
  };
  for (const Case& c : cases) {
    const fs::path out = dir / "mix.m4a";
    auto s = mixdown::mixdown(c.first, c.second, out);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().message(), c.message) << c.name;
    EXPECT_FALSE(fs::exists(out)) << c.name;
  }
}
