#include <gtest/gtest.h>

#include <cstdio>

#include "pipeline/pipeline_fakes.hpp"
#include "qz_recorder/pipeline/video_pipeline.hpp"
#include "velto_isobmff_testing/box_walk.hpp"
#include "velto_isobmff_testing/fixtures.hpp"
#include "velto_testing/media_check.hpp"

namespace pipeline = qz_recorder::pipeline;
namespace media_check = velto_testing::media_check;
namespace oracle = velto_isobmff_testing;

namespace {

std::string avcc_of(const std::filesystem::path& file) {
  const std::string bytes = velto_testing::read_file(file);
  auto box = box_walk::find(bytes, "moov/trak/mdia/minf/stbl/stsd/avc1/avcC");
  return box ? std::string(box->payload) : std::string();
}

}  // namespace

// 13 s of a moving 30 fps picture through the real encoder, in virtual time: every captured frame
// lands in exactly one segment, and every segment stands on its own.
TEST(Recording, ThirteenSecondsGiveContiguousSegmentsThatDecodeAlone) {
  if (!media_check::have_tool("ffmpeg"))
    GTEST_SKIP() << "ffmpeg not installed (scripts/setup-deps installs it)";
  constexpr std::uint32_t w = 640, h = 360;
  constexpr int kFrames = 13 * 30;
  pipeline_fakes::Rig rig;
  auto settings = rig.settings();
  settings.width = w;
  settings.height = h;
  settings.bitrate = pipeline::footage_bitrate(w, h);
  auto services = rig.services();
  services.encoders = nullptr;  // libx264
  {
    auto p = pipeline::handler_new(settings, services);
    ASSERT_TRUE(p) << p.error().chain();
    std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
    std::vector<std::uint8_t> session;
    for (int n = 0; n < kFrames; ++n) {
      for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
          std::uint8_t* q = &px[(std::size_t{y} * w + x) * 4];
          const bool ink = ((y + 2 * n) / 12 + x / 9) % 3 == 0;
          q[0] = ink ? 30 : 240, q[1] = ink ? 30 : static_cast<std::uint8_t>(x), q[2] = ink ? 200 : 230,
          q[3] = 255;
        }
      }
      rig.now += pipeline_fakes::Rig::kFrame;
      const auto ticks =
          std::chrono::duration_cast<std::chrono::nanoseconds>(rig.now.time_since_epoch()).count() / 100;
      capture_layer::Frame frame(
          capture_layer::Surface{.bytes = px, .width = w, .height = h, .row_pitch = w * 4}, ticks,
          std::nullopt, session);
      capture_layer::CaptureControl control;
      ASSERT_TRUE((*p)->on_frame_arrived(frame, control));
      ASSERT_FALSE(control.stop_requested());
    }
    ASSERT_TRUE((*p)->on_closed());
  }

  const auto index = rig.index();
  ASSERT_EQ(index.size(), 4u);
  const std::string config = avcc_of(index[0].path);
  ASSERT_FALSE(config.empty());
  std::int64_t frames = 0;
  for (std::size_t k = 0; k < index.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(index[k].seq, k);
    if (k > 0) {
      EXPECT_EQ(index[k].start_ts, index[k - 1].end_ts);
    }
    EXPECT_EQ(avcc_of(index[k].path), config);  // one configuration: clips can join them
    EXPECT_EQ(media_check::decode_errors(index[k].path), "");
    const auto probe = oracle::probe(index[k].path);
    ASSERT_EQ(probe.error, "");
    ASSERT_EQ(probe.streams.size(), 1u);
    const auto& packets = probe.streams[0].packets;
    ASSERT_FALSE(packets.empty());
    EXPECT_TRUE(packets.front().keyframe);
    EXPECT_EQ(std::count_if(packets.begin(), packets.end(), [](const auto& p) { return p.keyframe; }), 1);
    const auto decoded = oracle::decode(index[k].path, "video");
    EXPECT_EQ(decoded.failed_packets, 0);
    EXPECT_EQ(decoded.frames, static_cast<std::int64_t>(packets.size()));
    frames += decoded.frames;
  }
  EXPECT_EQ(frames, kFrames);
}
