#include <gtest/gtest.h>

#include <cstdio>

#include "qz_recorder/encode_path.hpp"
#include "qz_recorder/footage_layout.hpp"
#include "velto_log/log.hpp"
#include "velto_testing/media_check.hpp"
#include "velto_testing/temp_dir.hpp"

namespace pipeline = qz_recorder::pipeline;
namespace media_check = velto_testing::media_check;
using capture_layer::Frame;
using capture_layer::SegmentEncoder;
using capture_layer::Surface;

namespace {

std::vector<std::uint8_t> red_over_blue(std::uint32_t w, std::uint32_t h, std::uint32_t pitch) {
  std::vector<std::uint8_t> px(std::size_t{pitch} * h, 0x33);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &px[std::size_t{y} * pitch + x * 4];
      p[0] = y < h / 2 ? 0 : 255;
      p[1] = 0;
      p[2] = y < h / 2 ? 255 : 0;
      p[3] = 255;
    }
  }
  return px;
}

capture_layer::VideoEncodingSettings settings(pipeline::EncoderSize size, bool nv12) {
  capture_layer::VideoEncodingSettings v;
  v.width = size.width;
  v.height = size.height;
  v.bitrate = pipeline::footage_bitrate(size.width, size.height);
  v.nv12_input = nv12;
  return v;
}

}  // namespace

TEST(EncodeFrame, EveryPathRecordsTheFrameUpright) {
  if (!media_check::have_tool("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
  velto_testing::TempDir dir;
  struct Case {
    const char* name;
    std::uint32_t w, h;
    bool nv12;
    const char* logged_path;
  } cases[] = {
      {"matching window, surface", 1364, 766, false, "gpu-surface (send_frame)"},
      {"odd window, scaled buffer", 1365, 767, false, "cpu-buffer (send_frame_buffer)"},
      {"nv12, scaled and converted", 1365, 767, true, "cpu-buffer (send_frame_buffer)"},
      {"nv12, same size", 1364, 766, true, "cpu-buffer (send_frame_buffer)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    velto_log::testing::Capture cap;
    const auto enc_size = pipeline::encoder_size(c.w, c.h);
    ASSERT_EQ(enc_size, (pipeline::EncoderSize{1364, 766}));
    const auto path = dir / (std::string(c.name) + ".mp4");
    auto encoder = SegmentEncoder::create(settings(enc_size, c.nv12), {}, {}, path);
    ASSERT_TRUE(encoder) << encoder.error().chain();
    pipeline::EncodeState state{
        .source_id = "window:7", .seq = 0, .encoder = enc_size, .nv12_input = c.nv12, .last_logged = {}};
    const std::uint32_t pitch = c.w * 4 + 32;  // padded rows, as a mapping may have
    const auto px = red_over_blue(c.w, c.h, pitch);
    std::vector<std::uint8_t> session(capture_layer::kFrameBufferBytes);
    for (int i = 0; i < 3; ++i) {
      Frame frame(Surface{.bytes = px, .width = c.w, .height = c.h, .row_pitch = pitch},
                  1'000'000 + i * 333'333, std::nullopt, session);
      auto sent = pipeline::encode_frame(state, *encoder, frame);
      ASSERT_TRUE(sent) << sent.error().chain();
    }
    ASSERT_TRUE(std::move(*encoder).finish());
    const auto logs = cap.events();
    ASSERT_EQ(logs.size(), 1u);  // logged once for three frames
    EXPECT_EQ(logs[0].message, "qz-recorder: encode path");

    const auto rgb = media_check::decode_rgb(path);
    ASSERT_EQ(rgb.size(), 1364u * 766 * 3);
    const std::uint8_t* top = &rgb[(std::size_t{100} * 1364 + 600) * 3];
    const std::uint8_t* bottom = &rgb[(std::size_t{660} * 1364 + 600) * 3];
    EXPECT_GT(top[0], 200);
    EXPECT_LT(top[2], 60);
    EXPECT_GT(bottom[2], 200);
    EXPECT_LT(bottom[0], 60);
  }
}

TEST(EncodeFrame, CpuPathFailures) {
  velto_testing::TempDir dir;
  const pipeline::EncoderSize size{320, 240};
  auto encoder = SegmentEncoder::create(settings(size, false), {}, {}, dir / "seg.mp4");
  ASSERT_TRUE(encoder);
  pipeline::EncodeState state{
      .source_id = "monitor-1", .seq = 0, .encoder = size, .nv12_input = false, .last_logged = {}};
  std::vector<std::uint8_t> session;

  // The mapping holds less than its size says: the readback fails.
  std::vector<std::uint8_t> few(100);
  Frame broken(Surface{.bytes = few, .width = 330, .height = 250, .row_pitch = 1320}, 0, std::nullopt,
               session);
  auto r = pipeline::encode_frame(state, *encoder, broken);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("frame readback failed: capture readback error: "))
      << r.error().message();

  // Pixels of 8 bytes are not BGRA: the resize refuses them.
  std::vector<std::uint8_t> wide(330 * 250 * 8);
  Frame half_float(Surface{.bytes = wide,
                           .width = 330,
                           .height = 250,
                           .row_pitch = 330 * 8,
                           .color_format = capture_layer::kRgba16Float},
                   0, std::nullopt, session);
  r = pipeline::encode_frame(state, *encoder, half_float);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "frame scale failed (330x250 -> 320x240)");
  EXPECT_TRUE(std::move(*encoder).finish());
}
