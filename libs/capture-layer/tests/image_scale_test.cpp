#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "capture_layer/image_scale.hpp"
#include "colour_bars.hpp"

using namespace capture_layer;

namespace {

// The BT.601 limited-range integer formulas the stream's VUI names.
int ref_y(int r, int g, int b) {
  return ((66 * r + 129 * g + 25 * b + 128) >> 8) + 16;
}
int ref_u(int r, int g, int b) {
  return ((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128;
}
int ref_v(int r, int g, int b) {
  return ((112 * r - 94 * g - 18 * b + 128) >> 8) + 128;
}

}  // namespace

TEST(ImageConvert, I420StaysWithinTwoOfTheReferenceFormulas) {
  constexpr std::uint32_t w = 640, h = 360;
  const std::uint32_t stride = w * 4 + 64;  // padded rows, as a mapped image may have
  const auto px = colour_bars::image(w, h, stride);
  std::vector<std::uint8_t> y(w * h, 0), u(w * h / 4, 0), v(w * h / 4, 0);
  ASSERT_TRUE(bgra_to_i420(
      px.data(), stride, w, h,
      I420Planes{
          .y = y.data(), .y_stride = w, .u = u.data(), .u_stride = w / 2, .v = v.data(), .v_stride = w / 2}));
  auto at = [&](std::uint32_t x, std::uint32_t row) { return &px[std::size_t{row} * stride + x * 4]; };
  int worst_y = 0, worst_u = 0, worst_v = 0;
  for (std::uint32_t row = 0; row < h; ++row) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint8_t* p = at(x, row);
      worst_y = std::max(worst_y, std::abs(y[row * w + x] - ref_y(p[2], p[1], p[0])));
    }
  }
  for (std::uint32_t j = 0; j < h / 2; ++j) {
    for (std::uint32_t k = 0; k < w / 2; ++k) {
      int sum[3] = {0, 0, 0};
      for (std::uint32_t dy = 0; dy < 2; ++dy) {
        for (std::uint32_t dx = 0; dx < 2; ++dx) {
          const std::uint8_t* p = at(2 * k + dx, 2 * j + dy);
          for (int c = 0; c < 3; ++c)
            sum[c] += p[c];
        }
      }
      const int b = sum[0] >> 2, g = sum[1] >> 2, r = sum[2] >> 2;
      worst_u = std::max(worst_u, std::abs(u[j * (w / 2) + k] - ref_u(r, g, b)));
      worst_v = std::max(worst_v, std::abs(v[j * (w / 2) + k] - ref_v(r, g, b)));
    }
  }
  EXPECT_LE(worst_y, 2);
  EXPECT_LE(worst_u, 2);
  EXPECT_LE(worst_v, 2);

  EXPECT_FALSE(bgra_to_i420(px.data(), stride, w, 0, {}));
  EXPECT_FALSE(bgra_to_i420(px.data(), w * 4 - 4, w, h, {}));  // rows shorter than the width
}

TEST(ImageConvert, ScalingKeepsThePictureAndHonoursStrides) {
  // Left half red, right half blue, in a padded 1365 x 767 window, scaled to 1364 x 766 and beyond.
  constexpr std::uint32_t w = 1365, h = 767, stride = w * 4 + 12;
  std::vector<std::uint8_t> px(std::size_t{stride} * h, 0x55);
  for (std::uint32_t row = 0; row < h; ++row) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &px[std::size_t{row} * stride + x * 4];
      const bool left = x < w / 2;
      p[0] = left ? 0 : 255, p[1] = 0, p[2] = left ? 255 : 0, p[3] = 255;
    }
  }
  // The same picture as I420 at its own (odd) size: chroma planes rounded up.
  constexpr std::uint32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  std::vector<std::uint8_t> y(std::size_t{w} * h), u(std::size_t{cw} * ch), v(std::size_t{cw} * ch);
  const I420Planes source{
      .y = y.data(), .y_stride = w, .u = u.data(), .u_stride = cw, .v = v.data(), .v_stride = cw};
  ASSERT_TRUE(bgra_to_i420(px.data(), stride, w, h, source));

  struct Case {
    std::uint32_t tw, th;
  } cases[] = {{1364, 766}, {1920, 1080}, {160, 64}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.tw << "x" << c.th);
    // BGRA to BGRA: every value kept exactly inside a flat area.
    const std::uint32_t out_stride = c.tw * 4 + 32;
    std::vector<std::uint8_t> out(std::size_t{out_stride} * c.th, 0);
    ASSERT_TRUE(resize_bgra_into(px.data(), stride, w, h, out.data(), out_stride, c.tw, c.th));
    const std::uint8_t* left = &out[std::size_t{c.th / 2} * out_stride + (c.tw / 4) * 4];
    const std::uint8_t* right = &out[std::size_t{c.th / 2} * out_stride + (3 * c.tw / 4) * 4];
    EXPECT_EQ((std::array<int, 3>{left[0], left[1], left[2]}), (std::array<int, 3>{0, 0, 255}));
    EXPECT_EQ((std::array<int, 3>{right[0], right[1], right[2]}), (std::array<int, 3>{255, 0, 0}));
    EXPECT_EQ(out[out_stride - 1], 0);  // the padding after a row is left alone

    // I420 to I420: the flat areas keep their samples.
    const std::uint32_t tcw = c.tw / 2, tch = c.th / 2, ystride = c.tw + 16;
    std::vector<std::uint8_t> ty(std::size_t{ystride} * c.th), tu(std::size_t{tcw} * tch), tv(tu.size());
    ASSERT_TRUE(scale_i420(source, w, h,
                           I420Planes{.y = ty.data(),
                                      .y_stride = ystride,
                                      .u = tu.data(),
                                      .u_stride = tcw,
                                      .v = tv.data(),
                                      .v_stride = tcw},
                           c.tw, c.th));
    const std::size_t mid = c.th / 2;
    EXPECT_EQ(ty[mid * ystride + c.tw / 4], y[std::size_t{h / 2} * w + w / 4]);
    EXPECT_EQ(ty[mid * ystride + 3 * c.tw / 4], y[std::size_t{h / 2} * w + 3 * w / 4]);
    EXPECT_EQ(tv[(mid / 2) * tcw + tcw / 4], v[std::size_t{ch / 2} * cw + cw / 4]);
    EXPECT_EQ(tu[(mid / 2) * tcw + 3 * tcw / 4], u[std::size_t{ch / 2} * cw + 3 * cw / 4]);
  }
  std::vector<std::uint8_t> packed(std::size_t{w} * h * 4, 7);
  auto flat = resize_bgra(packed, w, h, 1364, 766);
  ASSERT_TRUE(flat);
  EXPECT_EQ(flat->size(), 1364u * 766 * 4);
  EXPECT_TRUE(std::all_of(flat->begin(), flat->end(), [](std::uint8_t b) { return b == 7; }));
  EXPECT_FALSE(resize_bgra(packed, w, h, 0, 766));
  EXPECT_FALSE(resize_bgra(std::span(packed).first(packed.size() - 4), w, h, 1364, 766));
}
