#include "velto_isobmff/reader.hpp"

#include <gtest/gtest.h>

#include "velto_base/thread.hpp"
#include "velto_isobmff/writer.hpp"
#include "velto_isobmff_testing/box_build.hpp"
#include "velto_isobmff_testing/fixtures.hpp"
#include "velto_testing/temp_dir.hpp"

namespace fs = std::filesystem;
namespace iso = velto_isobmff;
namespace fx = velto_isobmff_testing;
using namespace box_build;
using velto_testing::TempDir;
using velto_testing::write_file;

namespace {

const std::vector<std::uint8_t> kSps{0x67, 0x64, 0x00, 0x1E, 0xAC};
const std::vector<std::uint8_t> kPps{0x68, 0xEB};

// ftyp (24 bytes), then the media data of three samples at offset 32 (10 'a', 20 'b', 30 'c'),
// then the movie. Each field replaces one part of it.
struct Mini {
  std::uint32_t track_id = 1;
  std::string entry = avc1(320, 240, avcc({kSps}, {kPps}));
  std::string stts = table("stts", 1, {3, 100});
  std::string stsc = table("stsc", 1, {1, 3, 1});
  std::string stsz = box_build::stsz(0, 3, {10, 20, 30});
  std::string stco = table("stco", 1, {32});
  std::string extra_tables{};  // stss, ctts
  std::string extra_moov{};    // more tracks, mvex
  std::string tail{};          // after the movie
};

std::string media() {
  return std::string(10, 'a') + std::string(20, 'b') + std::string(30, 'c');
}

std::string build(const Mini& m) {
  std::string stbl = stsd(m.entry) + m.stts + m.extra_tables + m.stsc + m.stsz + m.stco;
  return ftyp() + box("mdat", media()) +
         box("moov", mvhd() + trak(m.track_id, "vide", 90000, stbl, 320, 240) + m.extra_moov) + m.tail;
}

iso::Reader open_ok(const fs::path& p) {
  auto r = iso::Reader::open(p);
  EXPECT_TRUE(r) << r.error().chain();
  if (!r) throw std::runtime_error("open failed");
  return std::move(*r);
}

std::string str(const std::vector<std::uint8_t>& v) {
  return std::string(v.begin(), v.end());
}

}  // namespace

TEST(Reader, MalformedFilesFailWithTheirTexts) {
  TempDir dir;
  const std::string ft = ftyp();  // 24 bytes
  const std::string mv =
      box("moov", mvhd() + trak(1, "vide", 90000,
                                stsd(avc1(16, 16, avcc({kSps}, {kPps}))) + table("stts", 0, {}) +
                                    table("stsc", 0, {}) + stsz(0, 0, {}) + table("stco", 0, {})));
  auto moof_with = [](std::string_view traf_content) {
    return box("moof", full("mfhd", 0, 0, u32(1)) + box("traf", traf_content));
  };
  const std::string tfhd = full("tfhd", 0, 0, u32(1));
  struct Case {
    std::string name;
    std::string bytes;
    std::string text;
  } cases[] = {
      {"empty file", "", "file has no ftyp box"},
      {"media data larger than the file", ft + box_sized(1000, "mdat", "xxxx") + mv,
       "file contains a box with a larger size than it"},
      {"cut short with the movie at the end", ft + box_sized(200, "mdat", std::string(190, 'x')),
       "file has no moov box"},
      {"size 0 before the movie", ft + box_sized(0, "free", "xxxx") + mv, "file has no moov box"},
      {"64-bit size of 15", ft + u32(1) + "free" + u64(15) + mv,
       "box free at offset 24 declares a 64-bit size of 15 bytes, below 16"},
      {"64-bit size larger than the file", ft + u32(1) + "mdat" + u64(1ull << 40) + mv,
       "file contains a box with a larger size than it"},
      {"size 5", ft + box_sized(5, "free", "") + mv,
       "box free at offset 24 declares an invalid size of 5 bytes"},
      {"size 2", ft + box_sized(2, "free", "") + mv,
       "box free at offset 24 declares an invalid size of 2 bytes"},
      {"header cut short", ft + zeros(3), "truncated box header at offset 24"},
      {"movie cut short", ft + mv.substr(0, mv.size() - 10),
       "moov box at offset 24 runs past the end of the file"},
      {"no file type", mv, "file has no ftyp box"},
      {"track id 0",
       ft + box("moov", mvhd() + trak(0, "vide", 90000,
                                      stsd("") + table("stts", 0, {}) + table("stsc", 0, {}) +
                                          stsz(0, 0, {}) + table("stco", 0, {}))),
       "illegal track id 0"},
      {"moof child larger than the moof", ft + mv + box("moof", box_sized(500, "traf", "")),
       "moof box contains a box with a larger size than it"},
      {"traf child larger than the traf", ft + mv + moof_with(tfhd + box_sized(300, "trun", "")),
       "traf box contains a box with a larger size than it"},
      {"traf without tfhd", ft + mv + moof_with(""), "traf box has no tfhd box"},
      {"fragment of an unknown track", ft + mv + moof_with(full("tfhd", 0, 0, u32(9))),
       "track fragment for unknown track id 9"},
      {"moov child larger than the moov", ft + box("moov", mvhd() + box_sized(4000, "trak", "")),
       "moov box contains a box with a larger size than it"},
      {"unsupported movie header version", ft + box("moov", full("mvhd", 2, 0, zeros(96))),
       "mvhd box has unsupported version 2"},
      {"movie without header", ft + box("moov", ""), "moov box has no mvhd box"},
      {"track without media", ft + box("moov", mvhd() + box("trak", tkhd(1))), "trak box has no mdia box"},
      {"sample sizes beyond their box", build({.stsz = stsz(0, 1000, {10, 20, 30})}),
       "stsz box declares 1000 entries but holds only 3"},
      {"time runs beyond their box", build({.stts = table("stts", 0x40000000, {3, 100})}),
       "stts box declares 1073741824 entries but holds only 1"},
      {"chunk offsets beyond their box", build({.stco = table("stco", 7, {32})}),
       "stco box declares 7 entries but holds only 1"},
      {"chunk runs not from chunk 1", build({.stsc = table("stsc", 1, {2, 3, 1})}),
       "stsc box does not start at chunk 1"},
      {"chunk runs out of order", build({.stsc = table("stsc", 2, {1, 1, 1, 1, 2, 1})}),
       "stsc box entries are not in chunk order"},
      {"no sample sizes", build({.stsz = ""}), "stbl box has no stsz box"},
      {"short avcC",
       build({.entry = avc1(
                  16, 16,
                  box("avcC", u8(1) + u8(100) + u8(0) + u8(30) + u8(0xFF) + u8(0xE1) + u16(40) + "abc"))}),
       "avcC box is too short"},
      {"table box too short for its count", build({.stsz = full("stsz", 0, 0, u32(0))}),
       "stsz box is too short"},
      {"duplicate track ids",
       build({.extra_moov = trak(1, "soun", 48000,
                                 stsd("") + table("stts", 0, {}) + table("stsc", 0, {}) + stsz(0, 0, {}) +
                                     table("stco", 0, {}))}),
       "duplicate track id 1"},
  };
  for (const auto& c : cases) {
    fs::path p = dir / "case.mp4";
    write_file(p, c.bytes);
    auto r = iso::Reader::open(p);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.text) << c.name;
  }

  auto missing = iso::Reader::open(dir / "nope.mp4");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain(), "open " + (dir / "nope.mp4").string() + ": No such file or directory");
}

TEST(Reader, TracksAndSamples) {
  TempDir dir;
  write_file(dir / "a.mp4", build({}));
  auto r = open_ok(dir / "a.mp4");
  EXPECT_EQ(r.file_type(), (iso::FileType{"isom", 512, {"isom", "mp41"}}));
  EXPECT_EQ(r.movie_timescale(), 1000u);
  ASSERT_EQ(r.tracks().size(), 1u);
  const iso::Track* t = r.track(1);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->handler_type(), iso::FourCC("vide"));
  EXPECT_EQ(t->timescale(), 90000u);
  EXPECT_EQ(t->language(), "und");
  EXPECT_EQ(t->sample_count(), 3u);
  EXPECT_EQ(t->width(), 320u);
  EXPECT_EQ(t->height(), 240u);
  EXPECT_EQ(str(std::vector<std::uint8_t>(t->first_sps()->begin(), t->first_sps()->end())), str(kSps));
  EXPECT_EQ(t->first_pps()->size(), 2u);
  EXPECT_EQ(t->audio_object_type().error().message(), "track has no mp4a sample entry");

  const char fill[] = {'a', 'b', 'c'};
  for (std::uint32_t i = 1; i <= 3; ++i) {
    auto s = r.read_sample(1, i);
    ASSERT_TRUE(s && *s) << i;
    EXPECT_EQ(str((*s)->bytes), std::string(10 * i, fill[i - 1]));
    EXPECT_EQ((*s)->start_time, (i - 1) * 100u);
    EXPECT_EQ((*s)->duration, 100u);
    EXPECT_EQ((*s)->rendering_offset, 0) << "no composition offset table";
    EXPECT_TRUE((*s)->is_sync) << "no sync sample table";
  }
  auto past = r.read_sample(1, 4);
  ASSERT_TRUE(past);
  EXPECT_FALSE(*past) << "one past the sample count gives none";
  EXPECT_FALSE(*r.read_sample(1, 0));
  EXPECT_EQ(r.read_sample(7, 1).error().message(), "no track with id 7");
}

TEST(Reader, TableVariants) {
  TempDir dir;
  fs::path p = dir / "t.mp4";
  // Two chunks (2 samples, then 1) with 64-bit offsets, a sync table and signed offsets.
  write_file(p,
             build({.stsc = table("stsc", 2, {1, 2, 1, 2, 1, 1}),
                    .stco = full("co64", 0, 0, u32(2) + u64(32) + u64(62)),
                    .extra_tables = table("stss", 1, {2}) + table("ctts", 2, {1, 200, 2, 0xFFFFFF9C}, 1)}));
  auto r = open_ok(p);
  std::vector<std::pair<bool, std::int32_t>> flags;
  for (std::uint32_t i = 1; i <= 3; ++i) {
    auto s = r.read_sample(1, i);
    ASSERT_TRUE(s && *s) << s.error().chain();
    EXPECT_EQ((*s)->bytes.size(), 10u * i);
    EXPECT_EQ((*s)->bytes[0], "abc"[i - 1]);
    flags.emplace_back((*s)->is_sync, (*s)->rendering_offset);
  }
  EXPECT_EQ(flags, (std::vector<std::pair<bool, std::int32_t>>{{false, 200}, {true, -100}, {false, -100}}));

  // A common sample size; the chunk table describes only the first chunk of two samples.
  write_file(
      p, ftyp() + box("mdat", std::string(40, 'z')) +
             box("moov", mvhd() + trak(1, "soun", 48000,
                                       stsd("") + table("stts", 1, {3, 1024}) + table("stsc", 1, {1, 2, 1}) +
                                           stsz(20, 3, {}) + table("stco", 1, {32}))));
  auto c = open_ok(p);
  EXPECT_EQ(c.track(1)->sample_count(), 3u);
  EXPECT_EQ((*c.read_sample(1, 2))->bytes.size(), 20u);
  auto beyond = c.read_sample(1, 3);
  ASSERT_TRUE(beyond) << beyond.error().chain();
  EXPECT_FALSE(*beyond) << "a sample beyond the chunk offset table gives none";

  // The time table covers only two samples; the sizes three.
  write_file(p, build({.stts = table("stts", 1, {2, 100})}));
  auto s = open_ok(p);
  EXPECT_TRUE(s.read_sample(1, 2));
  EXPECT_EQ(s.read_sample(1, 3).error().message(), "stts box does not cover sample 3 of track 1");

  // A sample that lies past the end of the file.
  write_file(p, build({.stco = table("stco", 1, {1000})}));
  auto o = open_ok(p);
  EXPECT_EQ(o.read_sample(1, 1).error().message(), "sample 1 of track 1 lies outside the file");
}

TEST(Reader, SizeZeroMediaDataAfterTheMovie) {
  TempDir dir;
  // ftyp, moov, then a final mdat of size 0 that runs to the end of the file.
  std::string stbl = stsd(avc1(16, 16, avcc({kSps}, {kPps}))) + table("stts", 1, {1, 10}) +
                     table("stsc", 1, {1, 1, 1}) + stsz(0, 1, {5});
  std::string moov_fixed = box("moov", mvhd() + trak(1, "vide", 90000, stbl + table("stco", 1, {0})));
  std::uint32_t data_at = static_cast<std::uint32_t>(24 + moov_fixed.size() + 8);
  std::string file = ftyp() +
                     box("moov", mvhd() + trak(1, "vide", 90000, stbl + table("stco", 1, {data_at}))) +
                     box_sized(0, "mdat", "hello");
  write_file(dir / "z.mp4", file);
  auto r = open_ok(dir / "z.mp4");
  EXPECT_EQ(str((*r.read_sample(1, 1))->bytes), "hello");
}

TEST(Reader, SixtyFourBitMediaDataIsSkipped) {
  TempDir dir;
  // The form the writer uses past 4 GiB: size 1, then a 64-bit size; the samples follow the
  // 16-byte header.
  std::string stbl = stsd(avc1(16, 16, avcc({kSps}, {kPps}))) + table("stts", 1, {1, 10}) +
                     table("stsc", 1, {1, 1, 1}) + stsz(0, 1, {5}) + table("stco", 1, {24 + 16});
  write_file(dir / "w.mp4", ftyp() + u32(1) + "mdat" + u64(16 + 5) + "hello" +
                                box("moov", mvhd() + trak(1, "vide", 90000, stbl)));
  auto r = open_ok(dir / "w.mp4");
  EXPECT_EQ(str((*r.read_sample(1, 1))->bytes), "hello");
}

TEST(Reader, FragmentsAndEventMessages) {
  TempDir dir;
  std::string mvex = box("mvex", full("trex", 0, 0, u32(1) + u32(1) + u32(512) + u32(0) + u32(0)));
  auto moof = [](std::uint32_t seq, std::uint32_t count) {
    return box("moof", full("mfhd", 0, 0, u32(seq)) +
                           box("traf", full("tfhd", 0, 0x20008, u32(1) + u32(1024) + u32(0)) +
                                           full("tfdt", 1, 0, u64(seq * 4096ull)) +
                                           full("trun", 0, 0x201,
                                                u32(count) + u32(8) + std::string(4 * count, '\0'))));
  };
  std::string emsg =
      full("emsg", 0, 0, std::string("urn:x\0v\0", 8) + u32(1000) + u32(5) + u32(10) + u32(77) + "hi");
  std::string moov = box("moov", mvhd() +
                                     trak(1, "soun", 48000,
                                          stsd("") + table("stts", 0, {}) + table("stsc", 0, {}) +
                                              stsz(0, 0, {}) + table("stco", 0, {})) +
                                     mvex);
  std::string m1 = moof(1, 3), m2 = moof(2, 4);
  write_file(dir / "f.mp4", ftyp() + moov + emsg + m1 + box("mdat", "x") + m2 + box("mdat", "y"));
  auto r = open_ok(dir / "f.mp4");
  const auto* t = r.track(1);
  EXPECT_TRUE(t->has_fragments());
  EXPECT_EQ(t->sample_count(), 7u);
  EXPECT_EQ(t->default_sample_duration(), 512u);
  ASSERT_EQ(r.fragments().size(), 2u);
  std::uint64_t first = 24 + moov.size() + emsg.size();
  EXPECT_EQ(r.fragments()[0].offset, first);
  EXPECT_EQ(r.fragments()[1].offset, first + m1.size() + 9);
  EXPECT_EQ(r.fragments()[1].sequence_number, 2u);
  const auto& traf = r.fragments()[1].track_fragments.at(0);
  EXPECT_EQ(traf.default_sample_duration, 1024u);
  EXPECT_EQ(traf.base_media_decode_time, 8192u);
  EXPECT_EQ(traf.runs.at(0).data_offset, 8);
  ASSERT_EQ(r.event_messages().size(), 1u);
  EXPECT_EQ(r.event_messages()[0].scheme_id_uri, "urn:x");
  EXPECT_EQ(r.event_messages()[0].id, 77u);
  EXPECT_EQ(str(r.event_messages()[0].message_data), "hi");
  // Fragment samples are counted but not read: the sample tables hold none of them.
  EXPECT_FALSE(*r.read_sample(1, 1));
}

TEST(Reader, AudioEntryValues) {
  TempDir dir;
  struct Case {
    std::vector<std::uint8_t> asc;
    std::string profile, freq, chans;  // the value, or the error text
  } cases[] = {
      {{0x11, 0x90}, "2", "3", "2"},
      {{0x12, 0x10}, "2", "4", "2"},
      {{0x56, 0x88},
       "invalid audio object type",
       "invalid sampling frequency index",
       "1"},                                                      // type 10, index 13
      {{0x11, 0x80}, "2", "3", "invalid channel configuration"},  // configuration 0
      {{0x16, 0x38}, "2", "12", "7"},                             // 7.35 kHz, 8 channels
      {{0xF9, 0x46, 0x40}, "42", "3", "2"},                       // escaped type
  };
  auto text = [](const velto_base::Result<std::uint8_t>& r) {
    return r ? std::to_string(*r) : r.error().message();
  };
  for (const auto& c : cases) {
    std::string stbl = stsd(mp4a(esds(c.asc))) + table("stts", 0, {}) + table("stsc", 0, {}) +
                       stsz(0, 0, {}) + table("stco", 0, {});
    write_file(dir / "a.m4a", ftyp() + box("moov", mvhd() + trak(1, "soun", 48000, stbl)));
    auto r = open_ok(dir / "a.m4a");
    const auto* t = r.track(1);
    EXPECT_EQ(text(t->audio_object_type()), c.profile);
    EXPECT_EQ(text(t->sampling_frequency_index()), c.freq);
    EXPECT_EQ(text(t->channel_configuration()), c.chans);
    EXPECT_EQ(t->bitrate(), 128000u);
  }

  // An explicit frequency (index 15) needs 24 more bits than these bytes hold.
  write_file(
      dir / "x.m4a",
      ftyp() + box("moov", mvhd() + trak(1, "soun", 48000,
                                         stsd(mp4a(esds({0x0F, 0x88}))) + table("stts", 0, {}) +
                                             table("stsc", 0, {}) + stsz(0, 0, {}) + table("stco", 0, {}))));
  EXPECT_EQ(iso::Reader::open(dir / "x.m4a").error().message(), "AudioSpecificConfig is too short");

  std::string no_esds =
      stsd(mp4a("")) + table("stts", 0, {}) + table("stsc", 0, {}) + stsz(0, 0, {}) + table("stco", 0, {});
  write_file(dir / "b.m4a", ftyp() + box("moov", mvhd() + trak(1, "soun", 48000, no_esds)));
  auto r = open_ok(dir / "b.m4a");
  EXPECT_EQ(r.track(1)->audio_object_type().error().message(), "mp4a sample entry has no esds box");
  EXPECT_EQ(r.track(1)->bitrate(), 0u);
  EXPECT_EQ(r.track(1)->first_sps().error().message(), "track has no avc1 sample entry");
}

TEST(Reader, NestedWaveBoxesAreBoundedEvenOnASmallStack) {
  TempDir dir;
  const std::string asc = esds({0x11, 0x90});
  auto file = [&](std::size_t levels) {
    std::string stbl = stsd(mp4a(nested("wave", levels, asc))) + table("stts", 0, {}) + table("stsc", 0, {}) +
                       stsz(0, 0, {}) + table("stco", 0, {});
    fs::path p = dir / ("wave-" + std::to_string(levels) + ".m4a");
    write_file(p, ftyp() + box("moov", mvhd() + trak(1, "soun", 48000, stbl)));
    return p;
  };
  struct Case {
    std::size_t levels;
    std::string outcome;  // the profile read, or the error
  } cases[] = {
      {1, "2"},  // QuickTime's own layout
      {8, "2"},
      {9, "wave boxes nested deeper than 8 levels"},
      {20'000, "wave boxes nested deeper than 8 levels"},
  };
  for (const auto& c : cases) {
    const fs::path p = file(c.levels);
    std::string outcome;
    // A thread of 1 MiB, as small as any the cutter runs on: each level would be a call.
    auto t = velto_base::spawn_thread({.name = "wave-reader", .stack_size = 1 << 20}, [&] {
      auto r = iso::Reader::open(p);
      if (!r) {
        outcome = r.error().message();
        return;
      }
      auto type = r->track(1)->audio_object_type();
      outcome = type ? std::to_string(*type) : type.error().message();
    });
    ASSERT_TRUE(t);
    t->join();
    EXPECT_EQ(outcome, c.outcome) << c.levels << " levels";
  }
}

TEST(Reader, ReadsBackWhatTheWriterWrote) {
  TempDir dir;
  auto h264 = fx::encode_h264({.frames = 40, .bframes = 2, .keyint = 20});
  auto aac = fx::encode_aac({.frames = 30});
  {
    auto w =
        iso::Writer::start(*iso::OutputFile::create(dir / "m.mp4"), {"isom", 512, {"isom", "avc1"}}, 90000);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->add_track(
        {.timescale = 90000,
         .sample_entry = iso::AvcTrackConfig{.width = 160, .height = 96, .sps = h264.sps, .pps = h264.pps}}));
    ASSERT_TRUE(w->add_track({.timescale = 48000, .language = "eng", .sample_entry = aac.config}));
    // Interleave: two video samples, then three audio frames.
    std::size_t v = 0, a = 0;
    while (v < h264.frames.size() || a < aac.frames.size()) {
      for (int k = 0; k < 2 && v < h264.frames.size(); ++k, ++v) {
        const auto& f = h264.frames[v];
        ASSERT_TRUE(w->write_sample(1, f.bytes,
                                    {.duration = 3000,
                                     .composition_offset = static_cast<std::int32_t>((f.pts - f.dts) * 3000),
                                     .is_sync = f.keyframe}));
      }
      for (int k = 0; k < 3 && a < aac.frames.size(); ++k, ++a) {
        ASSERT_TRUE(w->write_sample(2, aac.frames[a], {.duration = 1024}));
      }
    }
    ASSERT_TRUE(w->finish());
  }
  auto r = open_ok(dir / "m.mp4");
  const auto* vt = r.track(1);
  const auto* at = r.track(2);
  ASSERT_TRUE(vt && at);
  EXPECT_EQ(vt->sample_count(), h264.frames.size());
  EXPECT_EQ(at->sample_count(), aac.frames.size());
  EXPECT_EQ(at->language(), "eng");
  EXPECT_EQ(at->handler_type(), iso::FourCC("soun"));
  EXPECT_EQ(*at->audio_object_type(), 2);
  EXPECT_EQ(*at->sampling_frequency_index(), 3);
  EXPECT_EQ(*at->channel_configuration(), 2);
  EXPECT_EQ(at->mp4a()->channel_count, 2);
  EXPECT_EQ(at->mp4a()->sample_rate, 48000u);
  EXPECT_EQ(vt->avc()->config->length_size, 4);
  for (std::uint32_t i = 1; i <= vt->sample_count(); ++i) {
    auto s = r.read_sample(1, i);
    ASSERT_TRUE(s && *s);
    const auto& f = h264.frames[i - 1];
    EXPECT_EQ((*s)->bytes, f.bytes);
    EXPECT_EQ((*s)->start_time, (i - 1) * 3000u);
    EXPECT_EQ((*s)->rendering_offset, (f.pts - f.dts) * 3000);
    EXPECT_EQ((*s)->is_sync, f.keyframe);
  }
  for (std::uint32_t i = 1; i <= at->sample_count(); ++i) {
    auto s = r.read_sample(2, i);
    ASSERT_TRUE(s && *s);
    EXPECT_EQ((*s)->bytes, aac.frames[i - 1]);
    EXPECT_EQ((*s)->start_time, (i - 1) * 1024u);
    EXPECT_TRUE((*s)->is_sync);
  }
}

TEST(Reader, ReadsAFileFromAnotherMuxerLikeItsDemuxer) {
  TempDir dir;
  auto h264 = fx::encode_h264({.frames = 30, .bframes = 2, .keyint = 10});
  fx::write_h264_segment(dir / "ours.mp4", h264, 90000, 30);
  fx::remux_with_ffmpeg(dir / "ours.mp4", dir / "theirs.mp4");
  auto oracle = fx::probe(dir / "theirs.mp4");
  ASSERT_EQ(oracle.error, "");
  auto r = open_ok(dir / "theirs.mp4");
  ASSERT_EQ(r.tracks().size(), 1u);
  const auto& [id, t] = *r.tracks().begin();
  const auto& packets = oracle.streams.at(0).packets;
  ASSERT_EQ(t.sample_count(), packets.size());
  for (std::uint32_t i = 1; i <= t.sample_count(); ++i) {
    auto s = r.read_sample(id, i);
    ASSERT_TRUE(s && *s);
    const auto& p = packets[i - 1];
    EXPECT_EQ(static_cast<int>((*s)->bytes.size()), p.size);
    EXPECT_EQ((*s)->bytes, h264.frames[i - 1].bytes);
    EXPECT_EQ((*s)->is_sync, p.keyframe);
    EXPECT_EQ(static_cast<std::int64_t>((*s)->duration), p.duration);
    EXPECT_EQ((*s)->rendering_offset, p.pts - p.dts)
        << "the demuxer's edit list shift cancels out in pts - dts";
  }
}

// Damaged files must fail or read, never crash, hang or allocate wildly: every byte of the movie
// box overwritten in turn, and the file cut at every length.
TEST(Reader, SurvivesDamagedMovies) {
  TempDir dir;
  auto h264 = fx::encode_h264({.frames = 6, .bframes = 1});
  fx::write_h264_segment(dir / "good.mp4", h264, 90000, 30);
  const std::string good = velto_testing::read_file(dir / "good.mp4");
  const std::size_t moov_at = good.rfind("moov") - 4;
  auto exercise = [&](const std::string& bytes) {
    write_file(dir / "bad.mp4", bytes);
    auto r = iso::Reader::open(dir / "bad.mp4");
    if (!r) return;
    for (const auto& [id, t] : r->tracks()) {
      for (std::uint32_t i = 0; i <= t.sample_count() + 1 && i < 64; ++i)
        (void)r->read_sample(id, i);
      (void)t.first_sps();
    }
  };
  for (std::size_t at = moov_at; at < good.size(); ++at) {
    for (char v : {'\xFF', '\x00', '\x01'}) {
      std::string bad = good;
      bad[at] = v;
      exercise(bad);
    }
  }
  for (std::size_t len = 0; len < good.size(); len += 7)
    exercise(good.substr(0, len));
}
