#include "qz_core/clip/mp4.hpp"

#include <gtest/gtest.h>

#include "velto_isobmff_testing/box_build.hpp"
#include "velto_isobmff_testing/fixtures.hpp"
#include "velto_testing/temp_dir.hpp"

namespace clip = qz_core::clip;
namespace fx = velto_isobmff_testing;
using velto_testing::TempDir;

TEST(SegmentReader, OpensRealSegmentsAndPicksTracks) {
  TempDir dir;
  auto h264 = fx::encode_h264({.frames = 12});
  auto aac = fx::encode_aac({.frames = 20});
  fx::write_h264_segment(dir / "seg_000000.mp4", h264, 90000, 30);
  fx::write_aac_segment(dir / "seg_000000.m4a", aac);

  auto video = clip::read_segment(dir / "seg_000000.mp4");
  ASSERT_TRUE(video) << video.error().chain();
  auto picked = clip::video_track(*video);
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->track_id, 1u);
  const clip::SegmentTrack& t = *picked->track;
  EXPECT_EQ(t.timescale(), 90000u);
  EXPECT_EQ(t.sample_count(), h264.frames.size());
  EXPECT_EQ(t.width(), 160);
  EXPECT_EQ(t.height(), 96);
  EXPECT_TRUE(std::ranges::equal(*t.first_sps(), h264.sps));
  EXPECT_TRUE(std::ranges::equal(*t.first_pps(), h264.pps));
  auto first = video->read_sample(1, 1);
  ASSERT_TRUE(first && *first);
  EXPECT_TRUE((*first)->is_sync) << "every segment starts with a sync sample";
  EXPECT_EQ((*first)->bytes, h264.frames[0].bytes);
  auto past = video->read_sample(1, t.sample_count() + 1);
  ASSERT_TRUE(past);
  EXPECT_FALSE(*past);
  EXPECT_EQ(clip::audio_track(*video).error().message(), "no audio track in segment");

  auto audio = clip::read_segment(dir / "seg_000000.m4a");
  ASSERT_TRUE(audio);
  auto sound = clip::audio_track(*audio);
  ASSERT_TRUE(sound);
  EXPECT_EQ(sound->track->timescale(), 48000u);
  EXPECT_EQ(*sound->track->audio_object_type(), 2);
  EXPECT_EQ(*sound->track->sampling_frequency_index(), 3);
  EXPECT_EQ(*sound->track->channel_configuration(), 2);
  EXPECT_EQ(sound->track->bitrate(), 128000u);
  EXPECT_EQ(clip::video_track(*audio).error().message(), "no video track in segment");
}

TEST(SegmentReader, FailuresOfTheWholeRead) {
  TempDir dir;
  auto missing = clip::read_segment(dir / "seg_000001.mp4");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + (dir / "seg_000001.mp4").string());
  EXPECT_EQ(missing.error().causes(), "No such file or directory");

  // A track numbered 0 fails the read even beside a good video track.
  using namespace box_build;
  std::string tables = table("stts", 0, {}) + table("stsc", 0, {}) + stsz(0, 0, {}) + table("stco", 0, {});
  velto_testing::write_file(
      dir / "zero.mp4",
      ftyp() + box("moov", mvhd() +
                               trak(1, "vide", 90000,
                                    stsd(avc1(16, 16, avcc({{0x67, 1, 2, 3}}, {{0x68}}))) + tables) +
                               trak(0, "soun", 48000, stsd("") + tables)));
  EXPECT_EQ(clip::read_segment(dir / "zero.mp4").error().message(), "illegal track id 0");
}
