#include "qz_recorder/audio/format.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace qz_recorder::audio::format;

TEST(ToStereoI16, Table) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<float> in;
    std::uint16_t channels;
    std::vector<std::int16_t> out;
  } cases[] = {
      {"stereo", {0.5f, -0.5f, 0.0f, 1.0f}, 2, {16383, -16383, 0, 32767}},
      {"mono is duplicated", {0.25f, -1.0f}, 1, {8191, 8191, -32767, -32767}},
      {"0 channels count as mono", {0.25f}, 0, {8191, 8191}},
      {"six channels keep the first two", {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f}, 6, {3276, 6553}},
      {"a partial last frame is ignored", {0.1f, 0.2f, 0.3f}, 2, {3276, 6553}},
      {"beyond full scale clamps", {1.5f, -7.0f}, 2, {32767, -32767}},
      {"NaN is silence", {nan, 0.5f}, 2, {0, 16383}},
      {"nothing", {}, 2, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_stereo_i16(c.in, c.channels), c.out) << c.name;
  }
}

TEST(ToStereoI16, SixteenBitInputLosesOneStepAtTheEnds) {
  // Divided by 32,768, multiplied by 32,767, truncated.
  const std::vector<std::int16_t> in = {32767, -32768, 1, -1, 0, 16384};
  EXPECT_EQ(to_stereo_i16(i16_to_float(in), 2), (std::vector<std::int16_t>{32766, -32767, 0, 0, 0, 16383}));
}
