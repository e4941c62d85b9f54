#include "velto_isobmff/writer.hpp"

#include <gtest/gtest.h>

#include <array>

#include "velto_isobmff_testing/box_walk.hpp"
#include "velto_isobmff_testing/fixtures.hpp"
#include "velto_testing/temp_dir.hpp"
#include "writer_internal.hpp"

namespace fs = std::filesystem;
namespace iso = velto_isobmff;
namespace fx = velto_isobmff_testing;
using box_walk::be32;
using velto_testing::read_file;
using velto_testing::TempDir;

namespace {

std::string bytes_of(std::initializer_list<int> v) {
  std::string s;
  for (int b : v)
    s.push_back(static_cast<char>(b));
  return s;
}
std::string as_text(const std::vector<std::uint8_t>& v) {
  return std::string(v.begin(), v.end());
}

std::vector<std::string> top_level(std::string_view file) {
  std::vector<std::string> out;
  for (const auto& b : box_walk::children(file))
    out.push_back(b.type);
  return out;
}

const fx::H264Stream& small_h264() {
  static const fx::H264Stream s = fx::encode_h264({.frames = 45, .keyint = 15});
  return s;
}
const fx::AacStream& small_aac() {
  static const fx::AacStream s = fx::encode_aac({.frames = 60});
  return s;
}

iso::Writer start(const fs::path& p, const iso::FileType& ft, std::uint32_t ts) {
  auto f = iso::OutputFile::create(p);
  EXPECT_TRUE(f) << f.error().chain();
  auto w = iso::Writer::start(std::move(*f), ft, ts);
  EXPECT_TRUE(w) << w.error().chain();
  return std::move(*w);
}

iso::AvcTrackConfig avc_of(const fx::H264Stream& s) {
  return {.width = static_cast<std::uint16_t>(s.width),
          .height = static_cast<std::uint16_t>(s.height),
          .sps = s.sps,
          .pps = s.pps};
}

}  // namespace

TEST(Writer, AudioSegmentBoxesAndOracle) {
  TempDir dir;
  const auto& aac = small_aac();
  ASSERT_GE(aac.extradata.size(), 2u);
  ASSERT_EQ(aac.extradata[0], 0x11);  // AAC LC, 48 kHz, stereo
  ASSERT_EQ(aac.extradata[1], 0x90);
  fx::write_aac_segment(dir / "seg_000000.m4a", aac);
  std::string file = read_file(dir / "seg_000000.m4a");

  EXPECT_EQ(top_level(file), (std::vector<std::string>{"ftyp", "mdat", "moov"}));
  EXPECT_EQ(file.substr(0, 24), bytes_of({0, 0, 0, 24, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm',
                                          0, 0, 2, 0,  'i', 's', 'o', 'm', 'm', 'p', '4', '1'}));
  auto mvhd = box_walk::find(file, "moov/mvhd");
  ASSERT_TRUE(mvhd);
  EXPECT_EQ(be32(mvhd->payload, 4), 0u);  // no creation time
  EXPECT_EQ(be32(mvhd->payload, 12), 48000u);
  auto mdhd = box_walk::find(file, "moov/trak/mdia/mdhd");
  ASSERT_TRUE(mdhd);
  EXPECT_EQ(be32(mdhd->payload, 12), 48000u);
  EXPECT_EQ(be32(mdhd->payload, 16), aac.frames.size() * 1024);
  EXPECT_EQ(mdhd->payload.substr(20, 2), bytes_of({0x55, 0xC4}));  // "und"
  auto hdlr = box_walk::find(file, "moov/trak/mdia/hdlr");
  EXPECT_EQ(hdlr->payload.substr(8, 4), "soun");

  auto esds = box_walk::find(file, "moov/trak/mdia/minf/stbl/stsd/mp4a/esds");
  ASSERT_TRUE(esds);
  // ES descriptor, decoder config for 14496-3 audio with 128000 bit/s, then the two ASC bytes.
  std::string_view e = esds->payload;
  EXPECT_EQ(e.substr(4, 2), bytes_of({0x03, 0x19}));
  EXPECT_EQ(e.substr(9, 2), bytes_of({0x04, 0x11}));
  EXPECT_EQ(e.substr(11, 2), bytes_of({0x40, 0x15}));
  EXPECT_EQ(be32(e, 16), 128000u);
  EXPECT_EQ(be32(e, 20), 128000u);
  EXPECT_EQ(e.substr(24, 4), bytes_of({0x05, 0x02, 0x11, 0x90}));
  EXPECT_EQ(e.substr(28, 3), bytes_of({0x06, 0x01, 0x02}));

  auto stbl = box_walk::find(file, "moov/trak/mdia/minf/stbl");
  EXPECT_EQ(box_walk::words(*box_walk::find_in(*stbl, "stts"), 1),
            (std::vector<std::uint32_t>{1, static_cast<std::uint32_t>(aac.frames.size()), 1024}));
  EXPECT_FALSE(box_walk::find_in(*stbl, "stss")) << "every audio sample is sync";
  EXPECT_FALSE(box_walk::find_in(*stbl, "ctts"));

  auto probe = fx::probe(dir / "seg_000000.m4a");
  ASSERT_EQ(probe.error, "");
  ASSERT_EQ(probe.streams.size(), 1u);
  EXPECT_EQ(probe.streams[0].codec, "aac");
  EXPECT_EQ(probe.streams[0].sample_rate, 48000);
  EXPECT_EQ(probe.streams[0].channels, 2);
  ASSERT_EQ(probe.streams[0].packets.size(), aac.frames.size());
  for (std::size_t i = 0; i < aac.frames.size(); ++i) {
    EXPECT_EQ(probe.streams[0].packets[i].dts, static_cast<std::int64_t>(i) * 1024);
    EXPECT_EQ(probe.streams[0].packets[i].size, static_cast<int>(aac.frames[i].size()));
  }
  auto dec = fx::decode(dir / "seg_000000.m4a", "audio");
  EXPECT_EQ(dec.error, "");
  EXPECT_EQ(dec.failed_packets, 0);
  EXPECT_EQ(dec.frames, static_cast<std::int64_t>(aac.frames.size()));
}

TEST(Writer, VideoSegmentBoxesAndOracle) {
  TempDir dir;
  const auto& h264 = small_h264();
  fx::write_h264_segment(dir / "v.mp4", h264, 90000, 30);
  std::string file = read_file(dir / "v.mp4");
  EXPECT_EQ(top_level(file), (std::vector<std::string>{"ftyp", "mdat", "moov"}));

  auto avcc = box_walk::find(file, "moov/trak/mdia/minf/stbl/stsd/avc1/avcC");
  ASSERT_TRUE(avcc);
  std::string expect =
      bytes_of({1, h264.sps[1], h264.sps[2], h264.sps[3], 0xFF, 0xE1, 0, static_cast<int>(h264.sps.size())}) +
      as_text(h264.sps) + bytes_of({1, 0, static_cast<int>(h264.pps.size())}) + as_text(h264.pps);
  EXPECT_EQ(std::string(avcc->payload), expect);
  auto avc1 = box_walk::find(file, "moov/trak/mdia/minf/stbl/stsd/avc1");
  EXPECT_EQ(avc1->payload.substr(24, 4), bytes_of({0, 160, 0, 96}));
  auto tkhd = box_walk::find(file, "moov/trak/tkhd");
  EXPECT_EQ(be32(tkhd->payload, 12), 1u);          // track id
  EXPECT_EQ(be32(tkhd->payload, 76), 160u << 16);  // width 16.16
  EXPECT_EQ(be32(tkhd->payload, 80), 96u << 16);

  auto stbl = box_walk::find(file, "moov/trak/mdia/minf/stbl");
  std::vector<std::uint32_t> sync;
  for (std::size_t i = 0; i < h264.frames.size(); ++i) {
    if (h264.frames[i].keyframe) sync.push_back(static_cast<std::uint32_t>(i + 1));
  }
  ASSERT_GT(sync.size(), 1u);
  sync.insert(sync.begin(), static_cast<std::uint32_t>(sync.size()));
  EXPECT_EQ(box_walk::words(*box_walk::find_in(*stbl, "stss"), 1), sync);
  EXPECT_FALSE(box_walk::find_in(*stbl, "ctts")) << "no B frames, no composition offsets";
  // 30 frames of 3000 ticks fill one second, so chunks hold 30 samples, then the remaining 15.
  EXPECT_EQ(box_walk::words(*box_walk::find_in(*stbl, "stsc"), 1),
            (std::vector<std::uint32_t>{2, 1, 30, 1, 2, 15, 1}));
  auto stco = box_walk::words(*box_walk::find_in(*stbl, "stco"), 1);
  ASSERT_EQ(stco.size(), 3u);
  EXPECT_EQ(stco[1], 32u + 16u) << "the first sample follows the 16-byte media data header";

  auto probe = fx::probe(dir / "v.mp4");
  ASSERT_EQ(probe.error, "");
  ASSERT_EQ(probe.streams.size(), 1u);
  EXPECT_EQ(probe.streams[0].codec, "h264");
  EXPECT_EQ(probe.streams[0].width, 160);
  ASSERT_EQ(probe.streams[0].packets.size(), h264.frames.size());
  std::int64_t pos = 48;
  for (std::size_t i = 0; i < h264.frames.size(); ++i) {
    const auto& p = probe.streams[0].packets[i];
    EXPECT_EQ(p.pos, pos);
    EXPECT_EQ(p.size, static_cast<int>(h264.frames[i].bytes.size()));
    EXPECT_EQ(p.dts, static_cast<std::int64_t>(i) * 3000);
    EXPECT_EQ(p.keyframe, h264.frames[i].keyframe);
    pos += p.size;
  }
  auto dec = fx::decode(dir / "v.mp4", "video");
  EXPECT_EQ(dec.error, "");
  EXPECT_EQ(dec.failed_packets, 0);
  EXPECT_EQ(dec.frames, static_cast<std::int64_t>(h264.frames.size()));
}

TEST(Writer, CompositionOffsetsFromBFrames) {
  TempDir dir;
  auto h264 = fx::encode_h264({.frames = 20, .bframes = 2});
  bool any_b = false;
  for (const auto& f : h264.frames)
    any_b |= f.pts != f.dts;
  ASSERT_TRUE(any_b);
  fx::write_h264_segment(dir / "b.mp4", h264, 90000, 30);
  std::string file = read_file(dir / "b.mp4");
  auto ctts = box_walk::find(file, "moov/trak/mdia/minf/stbl/ctts");
  ASSERT_TRUE(ctts);
  auto probe = fx::probe(dir / "b.mp4");
  ASSERT_EQ(probe.error, "");
  ASSERT_EQ(probe.streams[0].packets.size(), h264.frames.size());
  for (std::size_t i = 0; i < h264.frames.size(); ++i) {
    const auto& p = probe.streams[0].packets[i];
    EXPECT_EQ(p.pts - p.dts, (h264.frames[i].pts - h264.frames[i].dts) * 3000) << i;
  }
  EXPECT_EQ(fx::decode(dir / "b.mp4", "video").frames, static_cast<std::int64_t>(h264.frames.size()));
}

TEST(Writer, TwoTracksInTheOrderWritten) {
  TempDir dir;
  const auto& h264 = small_h264();
  const auto& aac = small_aac();
  auto w = start(dir / "m.mp4", {"isom", 512, {"isom", "avc1", "mp41"}}, 90000);
  auto v = w.add_track({.timescale = 90000, .sample_entry = avc_of(h264)});
  auto a = w.add_track({.timescale = 48000, .sample_entry = aac.config});
  ASSERT_TRUE(v && a);
  EXPECT_EQ(*v, 1u);
  EXPECT_EQ(*a, 2u);
  for (const auto& f : h264.frames)
    ASSERT_TRUE(w.write_sample(1, f.bytes, {.duration = 3000, .is_sync = f.keyframe}));
  for (const auto& f : aac.frames)
    ASSERT_TRUE(w.write_sample(2, f, {.duration = 1024}));
  ASSERT_TRUE(w.finish());

  std::string file = read_file(dir / "m.mp4");
  auto mvhd = box_walk::find(file, "moov/mvhd");
  EXPECT_EQ(be32(mvhd->payload, 12), 90000u);
  EXPECT_EQ(be32(mvhd->payload, 16), 45u * 3000u) << "the longer track, in movie ticks";
  EXPECT_EQ(be32(mvhd->payload, 96), 3u) << "next track id";

  auto probe = fx::probe(dir / "m.mp4");
  ASSERT_EQ(probe.error, "");
  ASSERT_EQ(probe.streams.size(), 2u);
  EXPECT_EQ(probe.streams[0].codec, "h264");
  EXPECT_EQ(probe.streams[1].codec, "aac");
  ASSERT_EQ(probe.streams[0].packets.size(), h264.frames.size());
  ASSERT_EQ(probe.streams[1].packets.size(), aac.frames.size());
  const auto& last_video = probe.streams[0].packets.back();
  EXPECT_EQ(probe.streams[1].packets.front().pos, last_video.pos + last_video.size)
      << "audio data follows all the video data";
  EXPECT_EQ(fx::decode(dir / "m.mp4", "video").frames, static_cast<std::int64_t>(h264.frames.size()));
  EXPECT_EQ(fx::decode(dir / "m.mp4", "audio").failed_packets, 0);
}

// The two tracks of TwoTracksInTheOrderWritten, written by a writer that puts the movie first.
void write_two_tracks(const fs::path& p, bool movie_first) {
  const auto& h264 = small_h264();
  const auto& aac = small_aac();
  auto f = iso::OutputFile::create(p);
  ASSERT_TRUE(f);
  const iso::FileType ft{"isom", 512, {"isom", "avc1", "mp41"}};
  auto started = movie_first ? iso::Writer::start_movie_first(std::move(*f), ft, 90000)
                             : iso::Writer::start(std::move(*f), ft, 90000);
  ASSERT_TRUE(started);
  auto& w = *started;
  ASSERT_TRUE(w.add_track({.timescale = 90000, .sample_entry = avc_of(h264)}));
  ASSERT_TRUE(w.add_track({.timescale = 48000, .sample_entry = aac.config}));
  // Interleaved by the second, so that chunks change track as well as close on time.
  std::vector<std::pair<std::uint32_t, std::size_t>> order;
  for (std::size_t v = 0, a = 0; v < h264.frames.size() || a < aac.frames.size();) {
    for (int k = 0; k < 20 && v < h264.frames.size(); ++k)
      order.emplace_back(1, v++);
    for (int k = 0; k < 30 && a < aac.frames.size(); ++k)
      order.emplace_back(2, a++);
  }
  const auto bytes = [&](std::uint32_t track, std::size_t i) -> std::span<const std::uint8_t> {
    return track == 1 ? std::span<const std::uint8_t>(h264.frames[i].bytes)
                      : std::span<const std::uint8_t>(aac.frames[i]);
  };
  const auto info = [&](std::uint32_t track, std::size_t i) {
    return track == 1 ? iso::SampleInfo{.duration = 3000, .is_sync = h264.frames[i].keyframe}
                      : iso::SampleInfo{.duration = 1024};
  };
  if (movie_first) {
    for (auto [track, i] : order)
      ASSERT_TRUE(w.plan_sample(track, static_cast<std::uint32_t>(bytes(track, i).size()), info(track, i)));
    ASSERT_TRUE(w.write_movie());
  }
  for (auto [track, i] : order)
    ASSERT_TRUE(w.write_sample(track, bytes(track, i), info(track, i)));
  ASSERT_TRUE(w.finish());
}

TEST(Writer, AMovieWrittenFirstHasTheSameTablesBeforeTheMedia) {
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(write_two_tracks(dir / "last.mp4", false));
  ASSERT_NO_FATAL_FAILURE(write_two_tracks(dir / "first.mp4", true));
  const std::string last = read_file(dir / "last.mp4");
  const std::string first = read_file(dir / "first.mp4");
  EXPECT_EQ(top_level(last), (std::vector<std::string>{"ftyp", "mdat", "moov"}));
  EXPECT_EQ(top_level(first), (std::vector<std::string>{"ftyp", "moov", "mdat"}));
  EXPECT_EQ(first.size(), last.size());
  const auto moov_last = *box_walk::find(last, "moov");
  const auto moov_first = *box_walk::find(first, "moov");
  const auto mdat_last = *box_walk::find(last, "mdat");
  const auto mdat_first = *box_walk::find(first, "mdat");
  EXPECT_EQ(mdat_first.payload, mdat_last.payload) << "the same media, in the same order";
  EXPECT_EQ(mdat_first.offset, moov_first.offset + moov_first.size);
  // Every table is the same but the chunk offsets, which move by where the media now starts.
  const std::int64_t moved =
      static_cast<std::int64_t>(mdat_first.offset) - static_cast<std::int64_t>(mdat_last.offset);
  for (int t = 0; t < 2; ++t) {
    const auto tl = *box_walk::trak(last, t);
    const auto tf = *box_walk::trak(first, t);
    for (const char* table : {"tkhd", "mdia/mdhd", "mdia/minf/stbl/stsd", "mdia/minf/stbl/stts",
                              "mdia/minf/stbl/stsz", "mdia/minf/stbl/stsc"}) {
      EXPECT_EQ(box_walk::find_in(tf, table)->payload, box_walk::find_in(tl, table)->payload)
          << "track " << t + 1 << " " << table;
    }
    const auto offsets_last = box_walk::words(*box_walk::find_in(tl, "mdia/minf/stbl/stco"), 1);
    const auto offsets_first = box_walk::words(*box_walk::find_in(tf, "mdia/minf/stbl/stco"), 1);
    // After the flags: the entry count, then the offsets.
    ASSERT_EQ(offsets_first.size(), offsets_last.size());
    ASSERT_GT(offsets_first[0], 1u) << "more than one chunk per track";
    for (std::size_t i = 1; i < offsets_first.size(); ++i)
      EXPECT_EQ(std::int64_t{offsets_first[i]} - std::int64_t{offsets_last[i]}, moved) << "chunk " << i;
  }
  EXPECT_EQ(moov_first.payload.size(), moov_last.payload.size());

  auto probe = fx::probe(dir / "first.mp4");
  ASSERT_EQ(probe.error, "");
  ASSERT_EQ(probe.streams.size(), 2u);
  EXPECT_EQ(probe.streams[0].packets.size(), small_h264().frames.size());
  EXPECT_EQ(probe.streams[1].packets.size(), small_aac().frames.size());
  EXPECT_EQ(probe.streams[0].packets.front().pos, static_cast<std::int64_t>(mdat_first.offset + 16));
  EXPECT_EQ(fx::decode(dir / "first.mp4", "video").frames,
            static_cast<std::int64_t>(small_h264().frames.size()));
  EXPECT_EQ(fx::decode(dir / "first.mp4", "audio").failed_packets, 0);
}

TEST(Writer, AMovieWrittenFirstTakesOnlyThePlannedSamples) {
  TempDir dir;
  const std::array<std::uint8_t, 3> three{1, 2, 3};
  const std::array<std::uint8_t, 2> two{1, 2};
  const iso::FileType ft{"isom", 512, {"isom", "mp41"}};
  auto open = [&](const char* name) {
    auto f = iso::OutputFile::create(dir / name);
    EXPECT_TRUE(f);
    auto w = iso::Writer::start_movie_first(std::move(*f), ft, 48000);
    EXPECT_TRUE(w);
    EXPECT_TRUE(w->add_track({.timescale = 48000, .sample_entry = iso::AacConfig{}}));
    EXPECT_TRUE(w->add_track({.timescale = 48000, .sample_entry = iso::AacConfig{}}));
    EXPECT_TRUE(w->plan_sample(1, 3, {.duration = 1024}));
    EXPECT_TRUE(w->plan_sample(2, 2, {.duration = 1024}));
    return std::move(*w);
  };
  {
    auto w = open("a.m4a");
    EXPECT_EQ(w.write_sample(1, three, {.duration = 1024}).error().message(),
              "the movie box is written before the samples");
    EXPECT_EQ(w.add_track({.timescale = 48000, .sample_entry = iso::AacConfig{}}).error().message(),
              "tracks are added before the first sample is planned");
    ASSERT_TRUE(w.write_movie());
    EXPECT_EQ(w.plan_sample(1, 3, {.duration = 1024}).error().message(),
              "the movie box is written: no more samples can be planned");
    EXPECT_EQ(w.write_movie().error().message(), "the movie box is already written");
    EXPECT_EQ(w.write_sample(2, two, {.duration = 1024}).error().message(),
              "sample 1 of track 2 (2 bytes) is not the one planned");
    EXPECT_EQ(w.write_sample(1, two, {.duration = 1024}).error().message(),
              "sample 1 of track 1 (2 bytes) is not the one planned");
    ASSERT_TRUE(w.write_sample(1, three, {.duration = 1024}));
    EXPECT_EQ(w.finish().error().message(), "1 planned samples were not written");
  }
  {
    auto w = open("b.m4a");
    ASSERT_TRUE(w.write_movie());
    ASSERT_TRUE(w.write_sample(1, three, {.duration = 1024}));
    ASSERT_TRUE(w.write_sample(2, two, {.duration = 1024}));
    EXPECT_EQ(w.write_sample(2, two, {.duration = 1024}).error().message(), "more samples than were planned");
    ASSERT_TRUE(w.finish());
  }
  const std::string b = read_file(dir / "b.m4a");
  EXPECT_EQ(top_level(b), (std::vector<std::string>{"ftyp", "moov", "mdat"}));
  EXPECT_EQ(box_walk::find(b, "mdat")->payload, std::string(8, '\0') + bytes_of({1, 2, 3, 1, 2}));

  // A writer that writes as the samples come plans none.
  auto f = iso::OutputFile::create(dir / "c.m4a");
  ASSERT_TRUE(f);
  auto w = iso::Writer::start(std::move(*f), ft, 48000);
  ASSERT_TRUE(w && w->add_track({.timescale = 48000, .sample_entry = iso::AacConfig{}}));
  EXPECT_EQ(w->plan_sample(1, 3, {.duration = 1024}).error().message(),
            "this MP4 writer writes its samples as they come");
  EXPECT_EQ(w->write_movie().error().message(), "this MP4 writer writes its movie box when it finishes");
}

TEST(Writer, TheMovieBoxWrittenFirstSettlesItsSizeWhenItsOffsetsWiden) {
  // A stand-in box that needs 64-bit offsets once the media would start past 4 GiB.
  const auto box_for = [](std::uint64_t threshold) {
    return [threshold](std::uint64_t media_at) -> velto_base::Result<std::vector<std::uint8_t>> {
      return std::vector<std::uint8_t>(media_at > threshold ? 300 : 200, 0);
    };
  };
  const struct {
    std::uint64_t movie_at, threshold;
    std::size_t size;
  } cases[] = {
      {24, 1ull << 32, 200},     // fits 32 bits
      {24, 24 + 16 + 100, 300},  // widened by its own first size
      {(1ull << 32) - 100, 1ull << 32, 300},
  };
  for (const auto& c : cases) {
    auto moov = iso::detail::place_movie(c.movie_at, box_for(c.threshold));
    ASSERT_TRUE(moov);
    EXPECT_EQ(moov->size(), c.size) << c.movie_at;
  }
}

TEST(Writer, SameCallsGiveSameBytes) {
  TempDir dir;
  const auto& h264 = small_h264();
  fx::write_h264_segment(dir / "a.mp4", h264, 90000, 30);
  fx::write_h264_segment(dir / "b.mp4", h264, 90000, 30);
  EXPECT_EQ(read_file(dir / "a.mp4"), read_file(dir / "b.mp4"));
}

TEST(Writer, EmptyTrackAndUnfinishedWriter) {
  TempDir dir;
  {
    auto w = start(dir / "empty.m4a", {"isom", 512, {"isom", "mp41"}}, 48000);
    ASSERT_TRUE(w.add_track({.timescale = 48000, .sample_entry = iso::AacConfig{}}));
    ASSERT_TRUE(w.finish());
  }
  std::string file = read_file(dir / "empty.m4a");
  EXPECT_EQ(top_level(file), (std::vector<std::string>{"ftyp", "mdat", "moov"}));
  auto stsz = box_walk::find(file, "moov/trak/mdia/minf/stbl/stsz");
  EXPECT_EQ(box_walk::words(*stsz, 1), (std::vector<std::uint32_t>{0, 0}));

  {
    auto w = start(dir / "dropped.m4a", {"isom", 512, {"isom", "mp41"}}, 48000);
    ASSERT_TRUE(w.add_track({.timescale = 48000, .sample_entry = iso::AacConfig{}}));
    ASSERT_TRUE(w.write_sample(1, small_aac().frames[0], {.duration = 1024}));
  }
  std::string dropped = read_file(dir / "dropped.m4a");
  EXPECT_FALSE(box_walk::find(dropped, "moov"));
  EXPECT_EQ(be32(dropped, 24), 16u) << "the media data size was never set";
}

TEST(Writer, RejectsWhatItCannotWrite) {
  TempDir dir;
  auto f = iso::OutputFile::create(dir / "x.mp4");
  ASSERT_TRUE(f);
  EXPECT_EQ(iso::Writer::start(std::move(*f), {"isom", 0, {}}, 0).error().message(),
            "movie timescale must not be 0");

  auto w = start(dir / "y.mp4", {"isom", 0, {}}, 1000);
  struct Case {
    iso::TrackConfig config;
    std::string text;
  } cases[] = {
      {{.timescale = 0, .sample_entry = iso::AacConfig{}}, "track timescale must not be 0"},
      {{.timescale = 1000, .language = "UND", .sample_entry = iso::AacConfig{}},
       "language \"UND\" is not three lower-case letters"},
      {{.timescale = 1000, .sample_entry = iso::AvcTrackConfig{.sps = {0x67, 0x64, 0}, .pps = {0x68}}},
       "SPS of 3 bytes is too short for an avcC record"},
      {{.timescale = 1000, .sample_entry = iso::AacConfig{.freq_index = 13}},
       "sampling frequency index 13 is out of range"},
      {{.timescale = 1000, .sample_entry = iso::AacConfig{.channel_config = 0}},
       "channel configuration 0 is out of range"},
      {{.timescale = 1000, .sample_entry = iso::AacConfig{.object_type = 0}},
       "audio object type 0 cannot be written"},
  };
  for (const auto& c : cases) {
    auto r = w.add_track(c.config);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.text);
  }
  std::uint8_t byte = 0;
  EXPECT_EQ(w.write_sample(1, {&byte, 1}, {.duration = 1}).error().message(), "no track with id 1");
  ASSERT_TRUE(w.finish());
  EXPECT_EQ(w.finish().error().message(), "the MP4 writer is already finished");
}

TEST(Writer, AudioSpecificConfigBits) {
  EXPECT_EQ(iso::audio_specific_config(2, 3, 2), (std::vector<std::uint8_t>{0x11, 0x90}));
  EXPECT_EQ(iso::audio_specific_config(1, 4, 1), (std::vector<std::uint8_t>{0x0A, 0x08}));
  // Object types above 30 use the escape: 31, then the type minus 32 in six bits.
  EXPECT_EQ(iso::audio_specific_config(42, 3, 2), (std::vector<std::uint8_t>{0xF9, 0x46, 0x40}));
}

TEST(Writer, LargeSizesSwitchToSixtyFourBits) {
  using iso::detail::mdat_header;
  auto small = mdat_header(1000);
  EXPECT_EQ(std::string(small.begin(), small.end()),
            bytes_of({0, 0, 3, 0xE8, 'm', 'd', 'a', 't', 0, 0, 0, 0, 0, 0, 0, 0}));
  auto edge = mdat_header(0xFFFFFFFFull);
  EXPECT_EQ(std::string(edge.begin(), edge.begin() + 4), bytes_of({0xFF, 0xFF, 0xFF, 0xFF}));
  auto large = mdat_header(0x100000010ull);
  EXPECT_EQ(std::string(large.begin(), large.end()),
            bytes_of({0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0, 0, 1, 0, 0, 0, 0x10}));

  std::vector<std::uint64_t> low{40, 0xFFFFFFFFull};
  auto stco = iso::detail::chunk_offset_box(low);
  EXPECT_EQ(std::string(stco.begin() + 4, stco.begin() + 8), "stco");
  EXPECT_EQ(stco.size(), 16u + 8u);
  std::vector<std::uint64_t> high{40, 0x100000000ull};
  auto co64 = iso::detail::chunk_offset_box(high);
  EXPECT_EQ(std::string(co64.begin() + 4, co64.begin() + 8), "co64");
  EXPECT_EQ(co64.size(), 16u + 16u);
  EXPECT_EQ(std::string(co64.end() - 8, co64.end()), bytes_of({0, 0, 0, 1, 0, 0, 0, 0}));
}

TEST(SyncToDisk, WrittenFileAndMissingOne) {
  velto_testing::TempDir dir;
  velto_testing::write_file(dir / "a.m4a", "bytes");
  EXPECT_TRUE(velto_isobmff::sync_to_disk(dir / "a.m4a"));
  auto missing = velto_isobmff::sync_to_disk(dir / "gone.m4a");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + (dir / "gone.m4a").string());
  EXPECT_EQ(missing.error().code(), ENOENT);
}
