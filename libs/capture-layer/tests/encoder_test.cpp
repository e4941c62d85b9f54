#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <thread>

#include "capture_layer/encoder.hpp"
#include "colour_bars.hpp"
#include "velto_isobmff_testing/fixtures.hpp"
#include "velto_testing/media_check.hpp"
#include "velto_testing/temp_dir.hpp"

using namespace capture_layer;
namespace oracle = velto_isobmff_testing;
namespace media_check = velto_testing::media_check;

namespace {

constexpr std::int64_t k30fps = 333'333;  // 100 ns units

VideoEncodingSettings footage(std::uint32_t w, std::uint32_t h, bool nv12 = false) {
  VideoEncodingSettings v;
  v.width = w;
  v.height = h;
  v.bitrate = static_cast<std::uint32_t>(std::llround(double(w) * h / 2'073'600.0 * 8'000'000.0));
  v.nv12_input = nv12;
  return v;
}

Result<SegmentEncoder> open(const VideoEncodingSettings& v, const std::filesystem::path& path) {
  return SegmentEncoder::create(v, AudioEncodingSettings{}, ContainerSettings{}, path);
}

// Screen-like BGRA: a light page with dark text-like bars that scroll by `shift` rows.
std::vector<std::uint8_t> page(std::uint32_t w, std::uint32_t h, std::uint32_t shift) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint32_t line = (y + shift) % 24;
    for (std::uint32_t x = 0; x < w; ++x) {
      const bool ink = line < 12 && ((x / 7 + (y + shift) / 24) % 5) != 0 && (x % 7) < 5;
      std::uint8_t* p = &px[(static_cast<std::size_t>(y) * w + x) * 4];
      p[0] = ink ? 40 : 245;
      p[1] = ink ? 40 : 240;
      p[2] = ink ? 40 : 235;
      p[3] = 255;
    }
  }
  return px;
}

// Red top half, blue bottom half, with `pitch` bytes per row (padding filled with junk).
std::vector<std::uint8_t> red_over_blue(std::uint32_t w, std::uint32_t h, std::uint32_t pitch) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(pitch) * h, 0x77);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &px[static_cast<std::size_t>(y) * pitch + x * 4];
      const bool top = y < h / 2;
      p[0] = top ? 0 : 255;  // B
      p[1] = 0;
      p[2] = top ? 255 : 0;  // R
      p[3] = 255;
    }
  }
  return px;
}

std::vector<std::uint8_t> file_bytes(const std::filesystem::path& p) {
  const std::string s = velto_testing::read_file(p);
  return {s.begin(), s.end()};
}

std::vector<std::uint8_t> avcc_of(const std::filesystem::path& p) {
  auto all = media_check::boxes(file_bytes(p));
  auto it = all.find("moov/trak/mdia/minf/stbl/stsd/avc1/avcC");
  return it == all.end() ? std::vector<std::uint8_t>{} : it->second.payload;
}

bool contains(const std::vector<std::uint8_t>& hay, std::string_view needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

class EncoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!media_check::have_tool("ffprobe") || !media_check::have_tool("ffmpeg")) {
      GTEST_SKIP() << "ffprobe/ffmpeg not installed (scripts/setup-deps installs them)";
    }
  }
  velto_testing::TempDir dir;
};

}  // namespace

TEST_F(EncoderTest, FullHdSegmentPlaysEverywhere) {
  const auto path = dir / "seg_000000.mp4";
  auto enc = open(footage(1920, 1080), path);
  ASSERT_TRUE(enc) << enc.error().chain();
  const std::int64_t t0 = 987'654'321'000;  // capture clock, far from 0
  for (int i = 0; i < 150; ++i) {
    const auto px = page(1920, 1080, static_cast<std::uint32_t>(i * 3));
    ASSERT_TRUE(enc->send_frame_buffer(px, t0 + i * k30fps)) << i;
  }
  auto done = std::move(*enc).finish();
  ASSERT_TRUE(done) << done.error().chain();

  auto info = media_check::probe_video(path);
  EXPECT_EQ(info["codec_name"], "h264");
  EXPECT_EQ(info["width"], "1920");
  EXPECT_EQ(info["height"], "1080");
  EXPECT_EQ(info["nb_frames"], "150");
  EXPECT_NEAR(std::stod(info["duration"]), 5.0, 0.05);
  EXPECT_EQ(info["pix_fmt"], "yuv420p");
  EXPECT_EQ(media_check::decode_errors(path), "");

  // The boxes the clip cutter relies on.
  const auto bytes = file_bytes(path);
  const auto all = media_check::boxes(bytes);
  EXPECT_EQ(all.count("moov/trak"), 1u);
  EXPECT_EQ(all.count("moov/trak/mdia/minf/stbl/ctts"), 0u);
  auto hdlr = all.find("moov/trak/mdia/hdlr");
  ASSERT_NE(hdlr, all.end());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&hdlr->second.payload[8]), 4), "vide");
  auto stss = all.find("moov/trak/mdia/minf/stbl/stss");
  ASSERT_NE(stss, all.end());
  ASSERT_EQ(stss->second.payload.size(), 12u);  // one entry: one IDR, at the start
  EXPECT_EQ(media_check::be32(&stss->second.payload[4]), 1u);
  EXPECT_EQ(media_check::be32(&stss->second.payload[8]), 1u);
  const auto avcc = avcc_of(path);
  ASSERT_GT(avcc.size(), 7u);
  EXPECT_EQ(avcc[4], 0xFF);  // 4-byte NAL lengths
  // x264's settings SEI travels with the first sample: the settings reached the encoder.
  EXPECT_TRUE(contains(bytes, "bitrate=8000"));
  EXPECT_TRUE(contains(bytes, "bframes=0"));
  EXPECT_TRUE(contains(bytes, "keyint=infinite"));

  // Independent demuxer: the first packet is a key frame, the rest are not; stamps rebased to 0.
  const auto probe = oracle::probe(path);
  ASSERT_EQ(probe.error, "");
  ASSERT_EQ(probe.streams.size(), 1u);
  const auto& packets = probe.streams[0].packets;
  ASSERT_EQ(packets.size(), 150u);
  EXPECT_TRUE(packets[0].keyframe);
  EXPECT_EQ(packets[0].pts, 0);
  EXPECT_EQ(std::count_if(packets.begin(), packets.end(), [](auto& p) { return p.keyframe; }), 1);
}

TEST_F(EncoderTest, SameSettingsGiveIdenticalParameterSets) {
  std::vector<std::vector<std::uint8_t>> configs;
  for (int run = 0; run < 3; ++run) {
    const auto path = dir / ("seg_" + std::to_string(run) + ".mp4");
    auto enc = open(footage(1280, 720), path);
    ASSERT_TRUE(enc) << enc.error().chain();
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(
          enc->send_frame_buffer(page(1280, 720, static_cast<std::uint32_t>(run * 50 + i)), i * k30fps));
    }
    ASSERT_TRUE(std::move(*enc).finish());
    configs.push_back(avcc_of(path));
  }
  ASSERT_FALSE(configs[0].empty());
  EXPECT_EQ(configs[0], configs[1]);
  EXPECT_EQ(configs[0], configs[2]);

  // Another size is another configuration.
  const auto other = dir / "other.mp4";
  auto enc = open(footage(1364, 766), other);
  ASSERT_TRUE(enc);
  ASSERT_TRUE(std::move(*enc).finish());
  EXPECT_NE(avcc_of(other), configs[0]);
}

TEST_F(EncoderTest, SegmentsOfOneRunEachStartWithAnIdrAndDecodeAlone) {
  // One encoder for three segments; each earlier segment is finished on another thread while the
  // next one already receives frames, as the finaliser does.
  constexpr std::uint32_t w = 640, h = 360;
  constexpr int kPerSegment = 45;
  auto run = EncoderRun::open(footage(w, h), {}, {});
  ASSERT_TRUE(run) << run.error().chain();
  std::vector<std::filesystem::path> paths;
  std::optional<std::thread> finisher;
  std::optional<SegmentEncoder> previous;
  Status finished_previous;
  int frame = 0;
  for (int seg = 0; seg < 3; ++seg) {
    paths.push_back(dir / ("seg_" + std::to_string(seg) + ".mp4"));
    auto enc = SegmentEncoder::create(*run, paths.back());
    ASSERT_TRUE(enc) << enc.error().chain();
    if (previous) {
      if (finisher) finisher->join();
      finisher.emplace(
          [&, prev = std::move(*previous)]() mutable { finished_previous = std::move(prev).finish(); });
    }
    for (int i = 0; i < kPerSegment; ++i, ++frame)
      ASSERT_TRUE(
          enc->send_frame_buffer(page(w, h, static_cast<std::uint32_t>(frame * 3)), 777 + frame * k30fps));
    previous.emplace(std::move(*enc));
  }
  finisher->join();
  ASSERT_TRUE(finished_previous) << finished_previous.error().chain();
  ASSERT_TRUE(std::move(*previous).finish());

  // A run of its own with the same settings writes the same parameter sets.
  const auto alone = dir / "alone.mp4";
  auto single = open(footage(w, h), alone);
  ASSERT_TRUE(single);
  ASSERT_TRUE(std::move(*single).finish());
  const auto config = avcc_of(alone);
  ASSERT_FALSE(config.empty());

  for (const auto& path : paths) {
    SCOPED_TRACE(path.filename().string());
    EXPECT_EQ(avcc_of(path), config);
    EXPECT_EQ(media_check::decode_errors(path), "");
    const auto probe = oracle::probe(path);
    ASSERT_EQ(probe.error, "");
    ASSERT_EQ(probe.streams.size(), 1u);
    const auto& packets = probe.streams[0].packets;
    ASSERT_EQ(packets.size(), std::size_t{kPerSegment});
    EXPECT_TRUE(packets[0].keyframe);
    EXPECT_EQ(packets[0].pts, 0);
    EXPECT_EQ(packets[1].pts, 3000);
    EXPECT_EQ(std::count_if(packets.begin(), packets.end(), [](auto& p) { return p.keyframe; }), 1);
    const auto decoded = oracle::decode(path, "video");
    EXPECT_EQ(decoded.frames, kPerSegment);
    EXPECT_EQ(decoded.failed_packets, 0);
    // The parameter sets live only in the sample entry, never in the samples.
    const auto all = media_check::boxes(file_bytes(path));
    auto mdat = all.find("mdat");
    ASSERT_NE(mdat, all.end());
    EXPECT_FALSE(contains(mdat->second.payload,
                          std::string_view(reinterpret_cast<const char*>(config.data() + 8), 6)));
    EXPECT_TRUE(contains(mdat->second.payload, "x264"));  // the settings SEI heads each segment
  }
}

// 40 s of a still screen and then 30 s of fresh text, in 4 s segments of one run as the
// recorder writes them: every 10 s stays under 1.5x the target bitrate. Plain ABR had saved up
// during the still part and spent it at several times the target once the text moved.
TEST_F(EncoderTest, NoTenSecondsAfterAStillScreenExceedTheTargetByHalf) {
  constexpr std::uint32_t w = 640, h = 360;
  constexpr int kFps = 30, kStill = 40 * kFps, kMoving = 30 * kFps, kPerSegment = 4 * kFps;
  const VideoEncodingSettings settings = footage(w, h);
  auto run = EncoderRun::open(settings, {}, {});
  ASSERT_TRUE(run) << run.error().chain();

  // Text that changes everywhere from frame to frame: nothing to reuse from the one before.
  std::uint64_t seed = 0x9E3779B97F4A7C15ull;
  auto fresh_text = [&] {
    std::vector<std::uint8_t> px = page(w, h, 0);
    for (std::size_t i = 0; i < px.size(); i += 4) {
      seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
      if (px[i] < 128 && (seed & 3) == 0) px[i] = px[i + 1] = px[i + 2] = 245;
    }
    return px;
  };
  const std::vector<std::uint8_t> still = fresh_text();
  std::vector<std::filesystem::path> paths;
  std::optional<SegmentEncoder> enc;
  for (int n = 0; n < kStill + kMoving; ++n) {
    if (n % kPerSegment == 0) {
      if (enc) {
        ASSERT_TRUE(std::move(*enc).finish());
      }
      paths.push_back(dir / ("seg_" + std::to_string(paths.size()) + ".mp4"));
      auto next = SegmentEncoder::create(*run, paths.back());
      ASSERT_TRUE(next) << next.error().chain();
      enc.emplace(std::move(*next));
    }
    ASSERT_TRUE(enc->send_frame_buffer(n < kStill ? still : fresh_text(), n * k30fps));
  }
  ASSERT_TRUE(std::move(*enc).finish());

  std::vector<int> sizes;
  for (const auto& path : paths) {
    const auto probe = oracle::probe(path);
    ASSERT_EQ(probe.error, "");
    ASSERT_EQ(probe.streams.size(), 1u);
    for (const auto& packet : probe.streams[0].packets)
      sizes.push_back(packet.size);
  }
  ASSERT_EQ(sizes.size(), std::size_t{kStill + kMoving});
  const double bound = 1.5 * settings.bitrate * 10 / 8;  // bytes in 10 s
  double moving = 0;
  for (int n = kStill; n < kStill + kMoving; ++n)
    moving += sizes[n];
  // The moving part is worth capping: it would take more than the target left to itself.
  EXPECT_GT(moving * 8 / 30, settings.bitrate * 0.9);
  for (int start = 0; start + 10 * kFps <= static_cast<int>(sizes.size()); start += kFps) {
    double bytes = 0;
    for (int n = start; n < start + 10 * kFps; ++n)
      bytes += sizes[n];
    EXPECT_LE(bytes, bound) << "the 10 s from " << start / kFps << " s: " << bytes * 8 / 10 / 1e6
                            << " Mbit/s against a target of " << settings.bitrate / 1e6;
  }
}

TEST_F(EncoderTest, RowsStayTopDown) {
  constexpr std::uint32_t w = 640, h = 360;
  struct Case {
    const char* name;
    bool surface;
  } cases[] = {{"buffer", false}, {"surface", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / (std::string(c.name) + ".mp4");
    auto enc = open(footage(w, h), path);
    ASSERT_TRUE(enc);
    const std::uint32_t pitch = c.surface ? w * 4 + 64 : w * 4;  // a padded surface
    const auto px = red_over_blue(w, h, pitch);
    for (int i = 0; i < 3; ++i) {
      if (c.surface) {
        ASSERT_TRUE(
            enc->send_frame(Surface{.bytes = px, .width = w, .height = h, .row_pitch = pitch}, i * k30fps));
      } else {
        ASSERT_TRUE(enc->send_frame_buffer(px, i * k30fps));
      }
    }
    ASSERT_TRUE(std::move(*enc).finish());
    const auto rgb = media_check::decode_rgb(path);
    ASSERT_EQ(rgb.size(), std::size_t{w} * h * 3);
    auto pixel = [&](std::uint32_t x, std::uint32_t y) { return &rgb[(std::size_t{y} * w + x) * 3]; };
    const std::uint8_t* top = pixel(w / 2, h / 4);
    const std::uint8_t* bottom = pixel(w / 2, 3 * h / 4);
    EXPECT_GT(top[0], 200);
    EXPECT_LT(top[2], 60);
    EXPECT_LT(bottom[0], 60);
    EXPECT_GT(bottom[2], 200);
  }
}

TEST_F(EncoderTest, ColourBarsDecodeWithTheirColours) {
  constexpr std::uint32_t w = 640, h = 360;
  const auto path = dir / "bars.mp4";
  auto enc = open(footage(w, h), path);
  ASSERT_TRUE(enc) << enc.error().chain();
  const auto px = colour_bars::image(w, h, w * 4);
  for (int i = 0; i < 30; ++i)
    ASSERT_TRUE(enc->send_frame_buffer(px, i * k30fps));
  ASSERT_TRUE(std::move(*enc).finish());
  EXPECT_EQ(media_check::decode_errors(path), "");
  for (int n : {0, 29}) {
    SCOPED_TRACE(n);
    const auto rgb = media_check::decode_rgb(path, n);
    ASSERT_EQ(rgb.size(), std::size_t{w} * h * 3);
    for (std::size_t bar = 0; bar < colour_bars::kBars.size(); ++bar) {
      SCOPED_TRACE(bar);
      const auto x = static_cast<std::uint32_t>((2 * bar + 1) * w / (2 * colour_bars::kBars.size()));
      const std::uint8_t* p = &rgb[(std::size_t{h / 4} * w + x) * 3];
      const auto want = colour_bars::kBars[bar];
      EXPECT_NEAR(p[0], want.r, 3);
      EXPECT_NEAR(p[1], want.g, 3);
      EXPECT_NEAR(p[2], want.b, 3);
    }
  }
}

TEST_F(EncoderTest, Nv12InputAtAnOddLookingSize) {
  constexpr std::uint32_t w = 1364, h = 766;
  const auto path = dir / "nv12.mp4";
  auto enc = open(footage(w, h, true), path);
  ASSERT_TRUE(enc) << enc.error().chain();
  std::vector<std::uint8_t> nv12(std::size_t{w} * h * 3 / 2);
  for (int i = 0; i < 20; ++i) {
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x)
        nv12[std::size_t{y} * w + x] = static_cast<std::uint8_t>(16 + (x + i * 4) % 200);
    }
    std::fill(nv12.begin() + std::size_t{w} * h, nv12.end(), 128);
    ASSERT_TRUE(enc->send_frame_buffer(nv12, i * k30fps));
  }
  ASSERT_TRUE(std::move(*enc).finish());
  auto info = media_check::probe_video(path);
  EXPECT_EQ(info["codec_name"], "h264");
  EXPECT_EQ(info["width"], "1364");
  EXPECT_EQ(info["height"], "766");
  EXPECT_EQ(info["nb_frames"], "20");
  EXPECT_EQ(media_check::decode_errors(path), "");
  // Luma went in untouched: the decoded picture is grey (R = G = B) with the ramp in it.
  const auto rgb = media_check::decode_rgb(path);
  ASSERT_EQ(rgb.size(), std::size_t{w} * h * 3);
  const std::uint8_t* p = &rgb[(std::size_t{400} * w + 100) * 3];
  EXPECT_NEAR(p[0], p[1], 4);
  EXPECT_NEAR(p[1], p[2], 4);
}

TEST_F(EncoderTest, TimeStampsAreRebasedToTheFirstFrame) {
  const auto path = dir / "times.mp4";
  auto enc = open(footage(320, 240), path);
  ASSERT_TRUE(enc);
  const std::int64_t t0 = 5'000'000'000;
  const auto px = page(320, 240, 0);
  for (std::int64_t t : {t0, t0 + 10'000'000, t0 + 10'333'333, t0 + 10'333'333 /* repeated */,
                         t0 + 11'600'000 /* between frames */, t0 + 10'000'000 /* a second back */}) {
    ASSERT_TRUE(enc->send_frame_buffer(px, t));
  }
  ASSERT_TRUE(std::move(*enc).finish());
  const auto probe = oracle::probe(path);
  ASSERT_EQ(probe.error, "");
  ASSERT_EQ(probe.streams.size(), 1u);
  EXPECT_EQ(probe.streams[0].time_base_den, 90'000);
  std::vector<std::int64_t> pts;
  for (const auto& p : probe.streams[0].packets)
    pts.push_back(p.pts);
  // 1 s later is 90,000 ticks. Times go to the nearest frame (3,000 ticks at 30 per second), a
  // taken one to the next free frame, and one far behind the last frame to one tick after it.
  EXPECT_EQ(pts, (std::vector<std::int64_t>{0, 90'000, 93'000, 96'000, 105'000, 105'001}));
  const auto decoded = oracle::decode(path, "video");
  EXPECT_EQ(decoded.error, "");
  EXPECT_EQ(decoded.frames, 6);
  EXPECT_EQ(decoded.failed_packets, 0);
}

TEST_F(EncoderTest, FinishWithoutFramesWritesAnEmptyButValidFile) {
  const auto path = dir / "empty.mp4";
  auto enc = open(footage(640, 360), path);
  ASSERT_TRUE(enc);
  ASSERT_TRUE(std::move(*enc).finish());
  const auto all = media_check::boxes(file_bytes(path));
  EXPECT_EQ(all.count("ftyp"), 1u);
  EXPECT_EQ(all.count("moov"), 1u);
  EXPECT_FALSE(avcc_of(path).empty());
  EXPECT_EQ(media_check::probe_video(path)["codec_name"], "h264");
  const auto probe = oracle::probe(path);
  EXPECT_EQ(probe.error, "");
  ASSERT_EQ(probe.streams.size(), 1u);
  EXPECT_TRUE(probe.streams[0].packets.empty());
}

TEST_F(EncoderTest, DroppingAnUnfinishedEncoderStillCompletesTheFile) {
  const auto path = dir / "dropped.mp4";
  {
    auto enc = open(footage(640, 360), path);
    ASSERT_TRUE(enc);
    for (int i = 0; i < 10; ++i)
      ASSERT_TRUE(enc->send_frame_buffer(page(640, 360, i), i * k30fps));
  }
  EXPECT_EQ(media_check::probe_video(path)["nb_frames"], "10");
  EXPECT_EQ(media_check::decode_errors(path), "");
}

TEST_F(EncoderTest, SendReturnsAfterItsCopy) {
  // The caller reuses its buffer at once: every frame must come out as it was sent.
  const auto path = dir / "reuse.mp4";
  auto enc = open(footage(320, 240), path);
  ASSERT_TRUE(enc);
  std::vector<std::uint8_t> buffer;
  for (int i = 0; i < 6; ++i) {
    buffer = red_over_blue(320, 240, 320 * 4);
    if (i % 2 == 1) std::reverse(buffer.begin(), buffer.end());  // blue (as ARGB junk) on top
    ASSERT_TRUE(enc->send_frame_buffer(buffer, i * k30fps));
    std::fill(buffer.begin(), buffer.end(), 0);
  }
  ASSERT_TRUE(std::move(*enc).finish());
  for (int n : {0, 2, 4}) {
    const auto rgb = media_check::decode_rgb(path, n);
    ASSERT_EQ(rgb.size(), 320u * 240 * 3);
    EXPECT_GT(rgb[(60 * 320 + 160) * 3], 200) << n;  // red on top again
  }
}

TEST(EncoderErrors, TextsNameTheEncoder) {
  velto_testing::TempDir dir;
  auto odd = open(footage(1365, 766), dir / "a.mp4");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().code(), static_cast<int>(EncoderErrorKind::Platform));
  EXPECT_TRUE(odd.error().message().starts_with("H.264 encoder error: ")) << odd.error().message();

  VideoEncodingSettings hevc = footage(640, 360);
  hevc.sub_type = VideoSubtype::HEVC;
  auto unsupported = open(hevc, dir / "b.mp4");
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().message(),
            "H.264 encoder error: video subtype HEVC is not supported (only H264)");

  auto no_folder = open(footage(640, 360), dir / "missing" / "c.mp4");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().message(), "I/O error: No such file or directory");
  EXPECT_EQ(no_folder.error().code(), static_cast<int>(EncoderErrorKind::Io));

  auto enc = open(footage(640, 360), dir / "d.mp4");
  ASSERT_TRUE(enc);
  std::vector<std::uint8_t> short_frame(640 * 360 * 4 - 1);
  auto sent = enc->send_frame_buffer(short_frame, 0);
  ASSERT_FALSE(sent);
  EXPECT_EQ(
      sent.error().message(),
      "H.264 encoder error: frame of 921599 bytes is smaller than one 640x360 BGRA8 frame (921600 bytes)");
  std::vector<std::uint8_t> small(320 * 240 * 4);
  auto wrong_size =
      enc->send_frame(Surface{.bytes = small, .width = 320, .height = 240, .row_pitch = 1280}, 0);
  ASSERT_FALSE(wrong_size);
  EXPECT_NE(wrong_size.error().message().find("encoder"), std::string::npos);
  EXPECT_TRUE(std::move(*enc).finish());
}

TEST(EncoderErrors, DisabledVideoRejectsEverySend) {
  velto_testing::TempDir dir;
  VideoEncodingSettings v = footage(640, 360);
  v.disabled = true;
  auto enc = open(v, dir / "off.mp4");
  ASSERT_TRUE(enc);
  std::vector<std::uint8_t> px(640 * 360 * 4);
  for (int i = 0; i < 2; ++i) {
    auto sent = enc->send_frame_buffer(px, i);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message(), "Video encoding is disabled");
    EXPECT_EQ(sent.error().code(), static_cast<int>(EncoderErrorKind::VideoDisabled));
  }
  EXPECT_FALSE(enc->send_frame(Surface{.bytes = px, .width = 640, .height = 360, .row_pitch = 2560}, 0));
  EXPECT_TRUE(std::move(*enc).finish());
}
