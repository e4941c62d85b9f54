#include <gtest/gtest.h>

#include "qz_recorder/encode_path.hpp"
#include "velto_log/log.hpp"
#include "velto_testing/temp_dir.hpp"

namespace pipeline = qz_recorder::pipeline;
using pipeline::EncodePath;
using pipeline::EncoderSize;
using velto_log::Level;

TEST(EncodePath, EncoderSizes) {
  struct Case {
    std::uint32_t w, h;
    EncoderSize expect;
  } cases[] = {
      {1920, 1080, {1920, 1080}}, {3840, 2160, {3840, 2160}},  {5120, 1440, {4096, 1152}},
      {7680, 4320, {4096, 2304}}, {1365, 767, {1364, 766}},    {100, 50, {160, 80}},
      {0, 0, {160, 160}},         {1000, 10, {4096, 64}},      {10, 1000, {160, 2304}},
      {161, 65, {160, 64}},       {UINT32_MAX, 1, {4096, 64}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pipeline::encoder_size(c.w, c.h), c.expect) << c.w << "x" << c.h;
  }
}

TEST(EncodePath, FootageBitrates) {
  struct Case {
    std::uint32_t w, h, bitrate;
  } cases[] = {
      {1920, 1080, 8'000'000}, {3840, 2160, 32'000'000}, {2560, 1440, 14'222'222},
      {1280, 720, 3'555'556},  {4096, 2304, 36'408'889}, {0, 0, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pipeline::footage_bitrate(c.w, c.h), c.bitrate) << c.w << "x" << c.h;
}

TEST(EncodePath, Switches) {
  struct Case {
    std::optional<std::string> value;
    std::optional<bool> expect;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"\xFF", std::nullopt},
      {"0", false},
      {"1", true},
      {"yes", true},
      {"00", true},
      {"false", true},
  };
  for (const auto& c : cases) {
    velto_testing::ScopedEnv env("VELTO_TEST_SWITCH", c.value);
    EXPECT_EQ(capture_layer::env_switch("VELTO_TEST_SWITCH"), c.expect) << c.value.value_or("<unset>");
  }
  // NV12: only a non-empty, valid value decides; otherwise the platform's default.
  EXPECT_FALSE(pipeline::nv12_input_from(std::nullopt, false));
  EXPECT_TRUE(pipeline::nv12_input_from(std::nullopt, true));
  EXPECT_FALSE(pipeline::nv12_input_from(false, true));
  EXPECT_TRUE(pipeline::nv12_input_from(true, false));
}

TEST(EncodePath, HardwareTranscodeSwitchIsReadAtEveryCall) {
  struct Case {
    std::optional<std::string> value;
    bool allowed;
  } cases[] = {
      {std::nullopt, true}, {"", true},     {"0", true},   {"\xFF", true},
      {"1", false},         {"yes", false}, {"00", false},
  };
  for (const auto& c : cases) {
    velto_testing::ScopedEnv env("BRINDLEX_DISABLE_HW_TRANSCODE", c.value);
    EXPECT_EQ(capture_layer::hardware_transcode_allowed(), c.allowed) << c.value.value_or("<unset>");
  }
}

TEST(EncodePath, PathChoice) {
  const EncoderSize enc{1364, 766};
  struct Case {
    bool nv12;
    std::uint32_t w, h;
    bool force_cpu;
    EncodePath expect;
  } cases[] = {
      {false, 1364, 766, false, EncodePath::GpuSurface},
      {false, 1365, 767, false, EncodePath::CpuBuffer},  // a window that never matches its encoder size
      {false, 1364, 766, true, EncodePath::CpuBuffer},
      {true, 1364, 766, false, EncodePath::CpuBuffer},
      {true, 1365, 767, true, EncodePath::CpuBuffer},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pipeline::choose_encode_path(c.nv12, c.w, c.h, enc, c.force_cpu), c.expect);
  }
  EXPECT_EQ(pipeline::encode_path_name(EncodePath::GpuSurface), "gpu-surface (send_frame)");
  EXPECT_EQ(pipeline::encode_path_name(EncodePath::CpuBuffer), "cpu-buffer (send_frame_buffer)");
}

TEST(EncodePath, PathIsLoggedOnChangesOnly) {
  velto_log::testing::Capture cap;
  pipeline::EncodeState state{
      .source_id = "window:42", .seq = 3, .encoder = {1364, 766}, .nv12_input = false, .last_logged = {}};
  pipeline::log_encode_path(state, 1365, 767, false);
  pipeline::log_encode_path(state, 1365, 767, false);
  pipeline::log_encode_path(state, 1365, 767, false);
  ASSERT_EQ(cap.messages(Level::Info, "qz_recorder::pipeline").size(), 1u);
  const auto event = cap.events().front();
  EXPECT_EQ(event.message, "qz-recorder: encode path");
  std::map<std::string, std::string> fields;
  for (const auto& f : event.fields)
    fields[f.name] = f.value;
  EXPECT_EQ(fields["source_id"], "window:42");
  EXPECT_EQ(fields["seq"], "3");
  EXPECT_EQ(fields["frame_w"], "1365");
  EXPECT_EQ(fields["frame_h"], "767");
  EXPECT_EQ(fields["encoder_w"], "1364");
  EXPECT_EQ(fields["encoder_h"], "766");
  EXPECT_EQ(fields["path"], "cpu-buffer (send_frame_buffer)");
  EXPECT_EQ(fields["nv12_input"], "false");
  EXPECT_EQ(fields.count("forced_cpu"), 1u);
  EXPECT_EQ(fields.count("hw_transcode"), 1u);

  pipeline::log_encode_path(state, 1400, 800, false);  // the window was resized
  pipeline::log_encode_path(state, 1364, 766, true);   // and now matches
  pipeline::log_encode_path(state, 1364, 766, true);
  EXPECT_EQ(cap.messages(Level::Info, "qz_recorder::pipeline").size(), 3u);
}

TEST(EncodePath, Nv12Conversion) {
  auto solid = [](std::uint32_t w, std::uint32_t h, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
    std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
    for (std::size_t i = 0; i < px.size(); i += 4) {
      px[i] = b;
      px[i + 1] = g;
      px[i + 2] = r;
      px[i + 3] = 0x5a;  // alpha is ignored
    }
    return px;
  };
  auto white = pipeline::nv12_convert(solid(4, 2, 255, 255, 255), 4, 2);
  ASSERT_TRUE(white);
  EXPECT_EQ(*white, (std::vector<std::uint8_t>{235, 235, 235, 235, 235, 235, 235, 235, 128, 128, 128, 128}));
  auto black = pipeline::nv12_convert(solid(4, 2, 0, 0, 0), 4, 2);
  ASSERT_TRUE(black);
  EXPECT_EQ(*black, (std::vector<std::uint8_t>{16, 16, 16, 16, 16, 16, 16, 16, 128, 128, 128, 128}));

  // Pure red, by the integer formulas: Y = ((66*255+128)>>8)+16 = 82, U = ((-38*255+128)>>8)+128 = 90,
  // V = ((112*255+128)>>8)+128 = 240.
  auto red = pipeline::nv12_convert(solid(2, 2, 0, 0, 255), 2, 2);
  ASSERT_TRUE(red);
  EXPECT_EQ(*red, (std::vector<std::uint8_t>{82, 82, 82, 82, 90, 240}));

  // Chroma of a block is taken from the average of its four pixels: (B,G,R) averaging to 63 here.
  std::vector<std::uint8_t> mixed = solid(2, 2, 0, 0, 0);
  for (int p : {0, 1, 2}) {
    mixed[p * 4] = mixed[p * 4 + 1] = mixed[p * 4 + 2] = 85;  // three pixels of 85, one of 0
  }
  auto avg = pipeline::nv12_convert(mixed, 2, 2);
  ASSERT_TRUE(avg);
  EXPECT_EQ((*avg)[4], 128);
  EXPECT_EQ((*avg)[5], 128);
  EXPECT_EQ((*avg)[0], ((66 * 85 + 129 * 85 + 25 * 85 + 128) >> 8) + 16);
  EXPECT_EQ((*avg)[3], 16);

  struct Bad {
    std::uint32_t w, h;
    std::size_t bytes;
  } bad[] = {{0, 2, 0}, {4, 0, 0}, {3, 2, 24}, {4, 3, 48}, {4, 2, 31}, {4, 2, 33}};
  for (const auto& b : bad) {
    auto r = pipeline::nv12_convert(std::vector<std::uint8_t>(b.bytes), b.w, b.h);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), fmt::format("nv12 convert failed ({}x{})", b.w, b.h));
  }
}

TEST(EncodePath, ScaleBgra) {
  std::vector<std::uint8_t> px(1365 * 767 * 4, 200);
  auto out = pipeline::scale_bgra(px, 1365, 767, 1364, 766);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), 1364u * 766 * 4);
  EXPECT_EQ((*out)[1000], 200);  // a flat picture stays flat

  auto up = pipeline::scale_bgra(std::vector<std::uint8_t>(2 * 2 * 4, 9), 2, 2, 160, 64);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->size(), 160u * 64 * 4);

  EXPECT_FALSE(pipeline::scale_bgra(std::vector<std::uint8_t>(1365 * 767 * 4 - 1), 1365, 767, 1364, 766));
  EXPECT_FALSE(pipeline::scale_bgra(std::vector<std::uint8_t>(1365 * 767 * 4 + 4), 1365, 767, 1364, 766));
  EXPECT_FALSE(pipeline::scale_bgra({}, 0, 0, 160, 64));
}
