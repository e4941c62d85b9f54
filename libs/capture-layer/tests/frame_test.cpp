#include <gtest/gtest.h>

#include <atomic>
#include <numeric>

#include "capture_layer/frame.hpp"

using namespace capture_layer;

namespace {

// An image whose every byte tells its row and column, with junk in the row padding.
std::vector<std::uint8_t> image(std::uint32_t w, std::uint32_t h, std::uint32_t pitch, std::uint32_t bpp) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(pitch) * h, 0xEE);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t i = 0; i < w * bpp; ++i)
      px[std::size_t{y} * pitch + i] = static_cast<std::uint8_t>(y * 31 + i);
  }
  return px;
}

void expect_packed(std::span<const std::uint8_t> out, std::uint32_t w, std::uint32_t h, std::uint32_t bpp) {
  ASSERT_EQ(out.size(), std::size_t{w} * h * bpp);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t i = 0; i < w * bpp; ++i) {
      if (out[std::size_t{y} * w * bpp + i] != static_cast<std::uint8_t>(y * 31 + i)) {
        FAIL() << "row " << y << " byte " << i;
      }
    }
  }
}

}  // namespace

TEST(Frame, BytesPerPixel) {
  EXPECT_EQ(bytes_per_pixel(kBgra8), 4u);
  EXPECT_EQ(bytes_per_pixel(kRgba16Float), 8u);
  EXPECT_EQ(bytes_per_pixel(ColorFormat{28}), 4u);
}

TEST(Frame, UnpaddedMappingIsReturnedWithoutCopy) {
  const auto px = image(1920, 1080, 7680, 4);
  std::vector<std::uint8_t> session(16);
  Frame frame(Surface{.bytes = px, .width = 1920, .height = 1080, .row_pitch = 7680}, 42, std::nullopt,
              session);
  EXPECT_EQ(frame.timestamp(), 42);
  auto fb = frame.buffer();
  ASSERT_TRUE(fb) << fb.error().chain();
  EXPECT_EQ(fb->row_pitch(), 7680u);
  EXPECT_EQ(fb->depth_pitch(), 7680u * 1080);
  auto out = fb->unpadded_bytes();
  EXPECT_EQ(out.data(), px.data());
  EXPECT_EQ(out.size(), px.size());
  EXPECT_EQ(session.size(), 16u);  // untouched
}

TEST(Frame, PaddedRowsArePacked) {
  struct Case {
    std::uint32_t w, h, pitch;
    ColorFormat format;
  } cases[] = {
      {1366, 768, 5632, kBgra8},           {5120, 2880, 20544, kBgra8},  // larger than the session buffer
      {640, 10, 640 * 8, kRgba16Float},                         // 8-byte pixels with no padding still copy
      {641, 3, 641 * 8 + 8, kRgba16Float}, {3, 1, 16, kBgra8},  // fewer rows than pool workers
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    const std::uint32_t bpp = bytes_per_pixel(c.format);
    const auto px = image(c.w, c.h, c.pitch, bpp);
    std::vector<std::uint8_t> session(kFrameBufferBytes);
    Frame frame(
        Surface{.bytes = px, .width = c.w, .height = c.h, .row_pitch = c.pitch, .color_format = c.format}, 0,
        std::nullopt, session);
    auto fb = frame.buffer();
    ASSERT_TRUE(fb);
    auto out = fb->unpadded_bytes();
    EXPECT_NE(out.data(), px.data());
    expect_packed(out, c.w, c.h, bpp);
    const std::size_t frame_size = std::size_t{c.w} * c.h * bpp;
    // The session buffer grows once for a larger frame and keeps that size.
    EXPECT_EQ(session.size(), std::max(kFrameBufferBytes, frame_size));
    EXPECT_EQ(out.data(), session.data());
  }
}

TEST(Frame, BufferKeepsItsGrownSize) {
  std::vector<std::uint8_t> session(kFrameBufferBytes);
  const auto big = image(5120, 2880, 20544, 4);
  Frame first(Surface{.bytes = big, .width = 5120, .height = 2880, .row_pitch = 20544}, 0, std::nullopt,
              session);
  (void)first.buffer()->unpadded_bytes();
  EXPECT_EQ(session.size(), 5120u * 2880 * 4);
  const auto small = image(1366, 768, 5632, 4);
  Frame second(Surface{.bytes = small, .width = 1366, .height = 768, .row_pitch = 5632}, 0, std::nullopt,
               session);
  expect_packed(second.buffer()->unpadded_bytes(), 1366, 768, 4);
  EXPECT_EQ(session.size(), 5120u * 2880 * 4);
}

TEST(Frame, ReadbackOfAnImageTooSmallFails) {
  std::vector<std::uint8_t> px(100);
  std::vector<std::uint8_t> session;
  Frame short_image(Surface{.bytes = px, .width = 10, .height = 10, .row_pitch = 40}, 0, std::nullopt,
                    session);
  auto fb = short_image.buffer();
  ASSERT_FALSE(fb);
  EXPECT_TRUE(fb.error().message().starts_with("capture readback error: ")) << fb.error().message();

  Frame narrow_pitch(Surface{.bytes = px, .width = 10, .height = 2, .row_pitch = 39}, 0, std::nullopt,
                     session);
  EXPECT_FALSE(narrow_pitch.buffer());
}

TEST(Frame, ParallelRowsCoverEveryRowOnce) {
  for (std::uint32_t rows : {0u, 1u, 2u, 7u, 1080u, 100'001u}) {
    std::vector<std::atomic<int>> seen(rows);
    parallel_rows(rows, [&](std::uint32_t first, std::uint32_t end) {
      for (std::uint32_t y = first; y < end; ++y)
        seen[y]++;
    });
    for (std::uint32_t y = 0; y < rows; ++y)
      ASSERT_EQ(seen[y].load(), 1) << rows << " rows, row " << y;
  }
}
