#include "qz_core/clip/video.hpp"

#include <gtest/gtest.h>

#include "clip/support.hpp"
#include "qz_core/clip/mp4.hpp"
#include "velto_isobmff_testing/box_build.hpp"
#include "velto_isobmff_testing/box_walk.hpp"
#include "velto_isobmff_testing/fixtures.hpp"
#include "velto_log/log.hpp"
#include "velto_testing/temp_dir.hpp"

namespace footage = qz_core::footage;

namespace fs = std::filesystem;
namespace clip = qz_core::clip;
namespace fx = velto_isobmff_testing;
using clip_support::files_in;
using clip_support::segment;
using qz_core::footage::Segment;
using velto_log::Level;
using velto_testing::read_file;
using velto_testing::TempDir;
using velto_testing::write_file;

namespace {

// Three runs of one encoder configuration with different pictures: their SPS and PPS are equal.
const fx::H264Stream& stream(int which) {
  static const fx::H264Stream s[] = {
      fx::encode_h264({.frames = 30, .keyint = 10, .pattern_seed = 0}),
      fx::encode_h264({.frames = 30, .keyint = 10, .pattern_seed = 1}),
      fx::encode_h264({.frames = 20, .keyint = 10, .pattern_seed = 2}),
  };
  return s[which];
}

fs::path write_video(const TempDir& dir, std::uint64_t seq, const fx::H264Stream& s,
                     std::uint32_t timescale = 90000) {
  fs::path p = dir / fmt::format("seg_{:06}.mp4", seq);
  fx::write_h264_segment(p, s, timescale, 30);
  return p;
}

std::vector<std::uint32_t> table_words(std::string_view file, std::string_view box, std::size_t skip = 1) {
  auto b = box_walk::find(file, "moov/trak/mdia/minf/stbl/" + std::string(box));
  if (!b) return {};
  return box_walk::words(*b, skip);
}

std::vector<std::string> video_warnings(const velto_log::testing::Capture& cap) {
  return cap.messages(Level::Warn, "qz_core::clip");
}

std::string unreadable_warning(const fs::path& p, bool during_copy = false) {
  return fmt::format("clip: skipping unreadable segment {}{}: open {}: No such file or directory", p.string(),
                     during_copy ? " during copy" : "", p.string());
}

}  // namespace

TEST(ExtractClip, ThreeSegmentsJoinWithTheirSpans) {
  TempDir dir;
  ASSERT_EQ(stream(0).sps, stream(2).sps);
  ASSERT_EQ(stream(0).pps, stream(2).pps);
  std::vector<footage::Segment> segs = {
      segment(0, write_video(dir, 0, stream(0)), "10:00:00.000", "10:00:01.000"),  // 30 x 3000
      segment(1, write_video(dir, 1, stream(1)), "10:00:01.000", "10:00:02.010"),  // 1.01 s: 30 x 3030
      segment(2, write_video(dir, 2, stream(2)), "10:00:02.010", "10:00:02.710"),  // 0.7 s: 20 x 3150
  };
  fs::create_directories(dir / "clips");
  fs::path out = dir / "clips" / "desk.mp4";
  auto r = clip::extract_clip(segs, out);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(files_in(dir / "clips"), std::vector<std::string>{"desk.mp4"}) << "no temporary is left";

  std::string file = read_file(out);
  EXPECT_EQ(clip_support::hex(file.substr(0, 28)),
            "0000001c6674797069736f6d00000200"  // size, "ftyp", "isom", 512
            "69736f6d617663316d703431");        // "isom", "avc1", "mp41"
  std::vector<std::string> top;
  for (const auto& b : box_walk::children(file))
    top.push_back(b.type);
  EXPECT_EQ(top, (std::vector<std::string>{"ftyp", "mdat", "moov"}));

  const auto& ref = stream(0);
  auto avcc = box_walk::find(file, "moov/trak/mdia/minf/stbl/stsd/avc1/avcC");
  ASSERT_TRUE(avcc);
  std::string expect_avcc = box_build::u8(1) + box_build::u8(ref.sps[1]) + box_build::u8(ref.sps[2]) +
                            box_build::u8(ref.sps[3]) + "\xFF\xE1" + box_build::u16(ref.sps.size()) +
                            box_build::bytes(ref.sps) + "\x01" + box_build::u16(ref.pps.size()) +
                            box_build::bytes(ref.pps);
  EXPECT_EQ(clip_support::hex(avcc->payload), clip_support::hex(expect_avcc));

  EXPECT_EQ(table_words(file, "stts"), (std::vector<std::uint32_t>{3, 30, 3000, 30, 3030, 20, 3150}));
  std::vector<std::uint32_t> sync;
  std::uint32_t n = 0;
  for (int s = 0; s < 3; ++s) {
    for (const auto& f : stream(s).frames) {
      ++n;
      if (f.keyframe) sync.push_back(n);
    }
  }
  sync.insert(sync.begin(), static_cast<std::uint32_t>(sync.size()));
  EXPECT_EQ(table_words(file, "stss"), sync);
  for (std::uint32_t start : {1u, 31u, 61u}) {
    EXPECT_NE(std::find(sync.begin() + 1, sync.end(), start), sync.end())
        << "each segment starts on a sync sample";
  }
  EXPECT_TRUE(table_words(file, "ctts").empty()) << "no sample has a composition offset";

  const std::uint32_t total = 30 * 3000 + 30 * 3030 + 20 * 3150;
  auto tkhd = box_walk::find(file, "moov/trak/tkhd");
  EXPECT_EQ(box_walk::be32(tkhd->payload, 12), 1u);
  EXPECT_EQ(box_walk::be32(tkhd->payload, 76), 160u << 16);
  EXPECT_EQ(box_walk::be32(tkhd->payload, 80), 96u << 16);
  auto mdhd = box_walk::find(file, "moov/trak/mdia/mdhd");
  EXPECT_EQ(box_walk::be32(mdhd->payload, 12), 90000u);
  EXPECT_EQ(box_walk::be32(mdhd->payload, 16), total);
  auto mvhd = box_walk::find(file, "moov/mvhd");
  EXPECT_EQ(box_walk::be32(mvhd->payload, 12), 90000u);
  EXPECT_EQ(box_walk::be32(mvhd->payload, 16), total);

  // The samples are the segments' own bytes, in order.
  auto reader = clip::read_segment(out);
  ASSERT_TRUE(reader);
  ASSERT_EQ(reader->track(1)->sample_count(), 80u);
  std::uint32_t i = 0;
  for (int s = 0; s < 3; ++s) {
    for (const auto& f : stream(s).frames) {
      auto sample = reader->read_sample(1, ++i);
      ASSERT_TRUE(sample && *sample);
      EXPECT_EQ((*sample)->bytes, f.bytes) << i;
    }
  }

  auto probe = fx::probe(out);
  ASSERT_EQ(probe.error, "");
  ASSERT_EQ(probe.streams.size(), 1u);
  EXPECT_EQ(probe.streams[0].codec, "h264");
  ASSERT_EQ(probe.streams[0].packets.size(), 80u);
  EXPECT_EQ(probe.streams[0].packets[29].duration, 3000);
  EXPECT_EQ(probe.streams[0].packets[30].dts, 90000);
  EXPECT_EQ(probe.streams[0].packets[79].duration, 3150);
  auto decoded = fx::decode(out, "video");
  EXPECT_EQ(decoded.error, "");
  EXPECT_EQ(decoded.failed_packets, 0);
  EXPECT_EQ(decoded.frames, 80) << "every copied frame decodes";
}

TEST(ExtractClip, SegmentDurations) {
  TempDir dir;
  struct Case {
    int frames;
    std::uint32_t timescale;
    std::string start, end;
    std::uint32_t duration;
  } cases[] = {
      {121, 90000, "10:00:00.000", "10:00:04.033", 3000},   // 2999.75 rounds to 3000
      {2, 1000, "10:00:00.000", "10:00:10.000", 2000},      // 5000 is above the ceiling of 2 x timescale
      {2, 90000, "10:00:00.000", "10:00:00.000", 3000},     // no span: the default, timescale / 30
      {2, 1000, "10:00:01.000", "10:00:00.000", 33},        // a negative span counts as none
      {3, 90000, "10:00:00.000", "10:00:00.000900", 3000},  // fractions of a millisecond are dropped
      {2, 1000, "10:00:00.000", "10:00:00.005", 3},         // 2.5 rounds away from zero
      {1, 15, "10:00:00.000", "10:00:10.000", 30},          // 150 lowered to the ceiling of 30
      {1, 15, "10:00:00.000", "10:00:00.000", 1},           // the default is at least 1
  };
  for (const auto& c : cases) {
    auto s = fx::encode_h264({.frames = c.frames});
    fs::path seg = write_video(dir, 0, s, c.timescale);
    fs::path out = dir / "clip.mp4";
    auto r = clip::extract_clip(std::vector<footage::Segment>{segment(0, seg, c.start, c.end)}, out);
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(table_words(read_file(out), "stts"),
              (std::vector<std::uint32_t>{1, static_cast<std::uint32_t>(c.frames), c.duration}))
        << c.frames << " frames at " << c.timescale << " from " << c.start << " to " << c.end;
  }
}

TEST(ExtractClip, MissingSequenceNumbersCloseUp) {
  TempDir dir;
  std::vector<footage::Segment> segs = {
      segment(7, write_video(dir, 7, stream(0)), "10:00:00.000", "10:00:01.000"),
      segment(9, write_video(dir, 9, stream(1)), "10:00:02.000", "10:00:03.000"),
  };
  ASSERT_TRUE(clip::extract_clip(segs, dir / "clip.mp4"));
  auto probe = fx::probe(dir / "clip.mp4");
  ASSERT_EQ(probe.streams.at(0).packets.size(), 60u);
  EXPECT_EQ(probe.streams[0].packets[30].dts, 90000) << "9 follows 7 directly";
  const std::string file = read_file(dir / "clip.mp4");
  auto mdhd = box_walk::find(file, "moov/trak/mdia/mdhd");
  EXPECT_EQ(box_walk::be32(mdhd->payload, 16), 180000u) << "2 s of footage, not the 3 s of wall time";
}

TEST(ExtractClip, CompositionOffsetsAreCarriedOver) {
  TempDir dir;
  auto s = fx::encode_h264({.frames = 20, .bframes = 2});
  std::vector<footage::Segment> segs = {segment(0, write_video(dir, 0, s), "10:00:00.000", "10:00:00.500")};
  ASSERT_TRUE(clip::extract_clip(segs, dir / "clip.mp4"));
  ASSERT_FALSE(table_words(read_file(dir / "clip.mp4"), "ctts").empty());
  auto reader = clip::read_segment(dir / "clip.mp4");
  for (std::uint32_t i = 1; i <= s.frames.size(); ++i) {
    auto sample = reader->read_sample(1, i);
    EXPECT_EQ((*sample)->rendering_offset, (s.frames[i - 1].pts - s.frames[i - 1].dts) * 3000) << i;
  }
  EXPECT_EQ(fx::decode(dir / "clip.mp4", "video").frames, static_cast<std::int64_t>(s.frames.size()));
}

TEST(ExtractClip, SameInputsGiveTheSameBytes) {
  TempDir dir;
  std::vector<footage::Segment> segs = {
      segment(0, write_video(dir, 0, stream(0)), "10:00:00.000", "10:00:01.000"),
      segment(1, write_video(dir, 1, stream(1)), "10:00:01.000", "10:00:02.000"),
  };
  ASSERT_TRUE(clip::extract_clip(segs, dir / "a.mp4"));
  std::string first = read_file(dir / "a.mp4");
  ASSERT_TRUE(clip::extract_clip(segs, dir / "a.mp4"));
  ASSERT_TRUE(clip::extract_clip(segs, dir / "b.mp4"));
  EXPECT_EQ(read_file(dir / "a.mp4"), first);
  EXPECT_EQ(read_file(dir / "b.mp4"), first);
}

TEST(ExtractClip, UnusableSegmentsAreSkippedWithWarnings) {
  TempDir dir;
  velto_log::testing::Capture cap;
  fs::path out = dir / "clip.mp4";
  EXPECT_EQ(clip::extract_clip({}, out).error().message(), "no segments cover the requested range");

  std::vector<footage::Segment> gone = {segment(1, dir / "seg_000001.mp4", "10:00:00", "10:00:01"),
                                        segment(2, dir / "seg_000002.mp4", "10:00:01", "10:00:02"),
                                        segment(3, dir / "seg_000003.mp4", "10:00:02", "10:00:03")};
  EXPECT_EQ(clip::extract_clip(gone, out).error().message(),
            "no readable segment covers the requested range");
  EXPECT_EQ(video_warnings(cap),
            (std::vector<std::string>{unreadable_warning(gone[0].path), unreadable_warning(gone[1].path),
                                      unreadable_warning(gone[2].path)}));
  EXPECT_FALSE(fs::exists(out));
  EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{});

  // Each segment is opened once: an unreadable one is warned about once, "during copy" once the
  // reference is known.
  cap.clear();
  fs::path good = write_video(dir, 2, stream(1));
  std::vector<footage::Segment> segs = {gone[0], segment(2, good, "10:00:01", "10:00:02"), gone[2]};
  ASSERT_TRUE(clip::extract_clip(segs, out));
  EXPECT_EQ(video_warnings(cap), (std::vector<std::string>{unreadable_warning(gone[0].path),
                                                     unreadable_warning(gone[2].path, true)}));
  auto reader = clip::read_segment(out);
  EXPECT_EQ((*reader->read_sample(1, 1))->bytes, stream(1).frames[0].bytes)
      << "the clip starts with segment 2";

  // A first segment without video: warned once, then passed over in silence.
  cap.clear();
  fs::path sound = dir / "seg_000001.m4a";
  fx::write_aac_segment(sound, fx::encode_aac({.frames = 5}));
  segs = {segment(1, sound, "10:00:00", "10:00:01"), segment(2, good, "10:00:01", "10:00:02")};
  ASSERT_TRUE(clip::extract_clip(segs, out));
  EXPECT_EQ(video_warnings(cap), std::vector<std::string>{"clip: segment has no video track " + sound.string() +
                                                    ": no video track in segment"});
  EXPECT_EQ(clip::read_segment(out)->track(1)->sample_count(), 30u);
}

TEST(ExtractClip, NonUniformSegmentsFailBeforeAnyFileIsWritten) {
  TempDir dir;
  using namespace box_build;
  const auto& a = stream(0);
  fs::path first = write_video(dir, 0, a);
  // Same SPS, another PPS: the bytes would not decode, but the check never gets that far.
  fx::H264Stream other_pps = stream(1);
  other_pps.pps.back() ^= 0x01;
  auto crafted = [&](const char* name, std::uint32_t timescale, std::vector<std::vector<std::uint8_t>> sps,
                     std::vector<std::vector<std::uint8_t>> pps) {
    std::string tables = table("stts", 0, {}) + table("stsc", 0, {}) + stsz(0, 0, {}) + table("stco", 0, {});
    fs::path p = dir / name;
    write_file(p, ftyp() + box("moov", mvhd() + trak(1, "vide", timescale,
                                                     stsd(avc1(160, 96, avcc(sps, pps))) + tables, 160, 96)));
    return p;
  };
  fs::path wider = write_video(dir, 1, fx::encode_h264({.width = 176, .frames = 5}));
  fs::path slower = write_video(dir, 2, stream(1), 30000);
  fs::path pps_changed = write_video(dir, 3, other_pps);
  fs::path no_pps = crafted("no_pps.mp4", 90000, {a.sps}, {});

  struct Case {
    footage::Segment second;
    std::string text;
  } cases[] = {
      {segment(5, slower, "10:00:01", "10:00:02"),
       "non-uniform timescale across segments (seq 5, " + slower.string() + "): 30000 vs 90000"},
      {segment(6, wider, "10:00:01", "10:00:02"), "non-uniform AVC config across segments (seq 6, " +
                                                      wider.string() + "); stitched clip may not decode"},
      {segment(7, pps_changed, "10:00:01", "10:00:02"), "non-uniform AVC config across segments (seq 7, " +
                                                            pps_changed.string() +
                                                            "); stitched clip may not decode"},
      {segment(8, no_pps, "10:00:01", "10:00:02"), "missing PPS: avcC box holds no PPS"},
  };
  fs::create_directories(dir / "clips");
  fs::path out = dir / "clips" / "desk.mp4";
  write_file(out, "an older clip");
  for (const auto& c : cases) {
    std::vector<footage::Segment> segs = {segment(0, first, "10:00:00", "10:00:01"), c.second};
    auto r = clip::extract_clip(segs, out);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().chain(), c.text);
    EXPECT_EQ(read_file(out), "an older clip");
    EXPECT_EQ(files_in(dir / "clips"), std::vector<std::string>{"desk.mp4"});
  }

  // What the reference itself lacks.
  struct RefCase {
    fs::path path;
    std::string text;
  } refs[] = {
      {crafted("no_sps.mp4", 90000, {}, {a.pps}), "missing SPS: avcC box holds no SPS"},
      {crafted("no_pps_ref.mp4", 90000, {a.sps}, {}), "missing PPS: avcC box holds no PPS"},
      {crafted("short_sps.mp4", 90000, {{0x67, 0x64, 0x00}}, {a.pps}),
       "reference SPS of 3 bytes is too short"},
      {crafted("no_ticks.mp4", 0, {a.sps}, {a.pps}), "reference video timescale is 0"},
  };
  for (const auto& c : refs) {
    auto r =
        clip::extract_clip(std::vector<footage::Segment>{segment(0, c.path, "10:00:00", "10:00:01")}, out);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().chain(), c.text);
    EXPECT_EQ(read_file(out), "an older clip");
  }
}

TEST(ExtractClip, AFailedCutLeavesTheOlderClip) {
  TempDir dir;
  fs::path good = write_video(dir, 0, stream(0));
  // A segment whose chunk offset points past its end: it opens, but its first sample cannot be read.
  fs::path broken = dir / "seg_000001.mp4";
  std::string bytes = read_file(write_video(dir, 1, stream(1)));
  std::size_t stco = bytes.rfind("stco");
  bytes.replace(stco + 12, 4, box_build::u32(0x7FFFFFF0));
  write_file(broken, bytes);

  fs::create_directories(dir / "clips");
  fs::path out = dir / "clips" / "desk.mp4";
  write_file(out, "an older clip");
  std::vector<footage::Segment> segs = {segment(0, good, "10:00:00", "10:00:01"),
                                        segment(1, broken, "10:00:01", "10:00:02")};
  auto r = clip::extract_clip(segs, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sample 1 of track 1 lies outside the file");
  EXPECT_EQ(read_file(out), "an older clip");
  EXPECT_EQ(files_in(dir / "clips"), std::vector<std::string>{"desk.mp4"})
      << "the partial temporary is removed";

  auto missing_folder = clip::extract_clip(segs, dir / "nowhere" / "desk.mp4");
  ASSERT_FALSE(missing_folder);
  EXPECT_EQ(missing_folder.error().chain(),
            "create " + (dir / "nowhere" / "desk.mp4.cut.tmp").string() + ": No such file or directory");
}
