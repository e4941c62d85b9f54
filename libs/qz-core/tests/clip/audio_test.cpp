#include "qz_core/clip/audio.hpp"

#include <gtest/gtest.h>

#include "clip/support.hpp"
#include "qz_core/clip/mp4.hpp"
#include "qz_core/clip/video.hpp"
#include "velto_base/thread.hpp"
#include "velto_isobmff_testing/box_build.hpp"
#include "velto_isobmff_testing/box_walk.hpp"
#include "velto_isobmff_testing/fixtures.hpp"
#include "velto_log/log.hpp"
#include "velto_testing/temp_dir.hpp"

namespace footage = qz_core::footage;

namespace fs = std::filesystem;
namespace clip = qz_core::clip;
namespace fx = velto_isobmff_testing;
using clip_support::at;
using clip_support::files_in;
using clip_support::segment;
using qz_core::footage::Segment;
using velto_log::Level;
using velto_testing::read_file;
using velto_testing::TempDir;
using velto_testing::write_file;

namespace {

// 10 s of a tone, as the recorder's AAC encoder gives it: 48 kHz stereo AAC LC.
const fx::AacStream& tone() {
  static const fx::AacStream s = fx::encode_aac({.frames = 470});
  return s;
}

// The frames [from, from + count) of a stream as one audio segment.
fs::path write_audio(const fs::path& p, const fx::AacStream& s, std::size_t from, std::size_t count) {
  fx::AacStream part = s;
  part.frames.assign(s.frames.begin() + static_cast<std::ptrdiff_t>(from),
                     s.frames.begin() + static_cast<std::ptrdiff_t>(from + count));
  fx::write_aac_segment(p, part);
  return p;
}

std::vector<std::string> warnings(const velto_log::testing::Capture& cap) {
  return cap.messages(Level::Warn, "qz_core::clip");
}

std::string table_payload(std::string_view file, int trak, std::string_view path) {
  auto t = box_walk::trak(file, trak);
  if (!t) return {};
  auto b = box_walk::find_in(*t, path);
  return b ? std::string(b->payload) : std::string{};
}

}  // namespace

TEST(ExtractAudioClip, KeepsTheFramesThatOverlapTheWindow) {
  TempDir dir;
  ASSERT_GE(tone().frames.size(), 469u);
  // One recorder segment of 469 frames from 10:00:04.000; the window is 10:00:05.000 to 10:00:09.000.
  fs::path seg = write_audio(dir / "seg_000000.m4a", tone(), 0, 469);
  std::vector<footage::Segment> segs = {segment(0, seg, "10:00:04.000", "10:00:14.005333")};
  fs::create_directories(dir / "clips");
  fs::path out = dir / "clips" / "mic.m4a";
  auto first = clip::extract_audio_clip(segs, at("10:00:05.000"), at("10:00:09.000"), out);
  ASSERT_TRUE(first) << first.error().chain();
  ASSERT_TRUE(*first);
  // Frame 45 (ticks 46080, 10:00:04.960000 to .981333) ends before the window; frame 46 (47104,
  // 10:00:04.981333 to 10:00:05.002666) is the first kept; frame 234 (10:00:08.992000) the last.
  EXPECT_EQ(**first, at("10:00:04.981333"));
  EXPECT_EQ(files_in(dir / "clips"), std::vector<std::string>{"mic.m4a"});

  std::string file = read_file(out);
  EXPECT_EQ(clip_support::hex(file.substr(0, 24)), "000000186674797069736f6d0000020069736f6d6d703431");
  auto reader = clip::read_segment(out);
  ASSERT_TRUE(reader);
  const auto* t = reader->track(1);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->handler_type(), velto_isobmff::FourCC("soun"));
  EXPECT_EQ(t->timescale(), 48000u);
  EXPECT_EQ(reader->movie_timescale(), 48000u);
  EXPECT_EQ(t->language(), "und");
  EXPECT_EQ(*t->audio_object_type(), 2);
  EXPECT_EQ(*t->sampling_frequency_index(), 3);
  EXPECT_EQ(*t->channel_configuration(), 2);
  EXPECT_EQ(t->bitrate(), 128000u);
  ASSERT_EQ(t->sample_count(), 234u - 46u + 1u);
  for (std::uint32_t i = 1; i <= t->sample_count(); ++i) {
    auto s = reader->read_sample(1, i);
    ASSERT_TRUE(s && *s);
    EXPECT_EQ((*s)->bytes, tone().frames[46 + i - 1]) << i;
    EXPECT_EQ((*s)->start_time, (i - 1) * 1024u);
    EXPECT_EQ((*s)->duration, 1024u);
    EXPECT_TRUE((*s)->is_sync);
  }
  auto decoded = fx::decode(out, "audio");
  EXPECT_EQ(decoded.error, "");
  EXPECT_EQ(decoded.failed_packets, 0);
  EXPECT_EQ(decoded.frames, 189);
}

TEST(ExtractAudioClip, GapsCloseUpAndEmptyWindowsGiveNothing) {
  TempDir dir;
  // seq 7 and 9 of 47 frames each (1.002666 s); 8 is missing.
  fs::path s7 = write_audio(dir / "seg_000007.m4a", tone(), 0, 47);
  fs::path s9 = write_audio(dir / "seg_000009.m4a", tone(), 94, 47);
  std::vector<footage::Segment> segs = {segment(7, s7, "10:00:00.000", "10:00:01.002666"),
                                        segment(9, s9, "10:00:02.005333", "10:00:03.007999")};
  fs::path out = dir / "out.m4a";
  auto first = clip::extract_audio_clip(segs, at("10:00:00"), at("10:00:04"), out);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, at("10:00:00"));
  auto reader = clip::read_segment(out);
  ASSERT_EQ(reader->track(1)->sample_count(), 94u);
  EXPECT_EQ((*reader->read_sample(1, 48))->bytes, tone().frames[94]) << "9 follows 7 directly";
  EXPECT_EQ((*reader->read_sample(1, 48))->start_time, 47u * 1024u);
  EXPECT_EQ(reader->track(1)->media_duration(), 94u * 1024u) << "about one segment shorter than the window";

  // A window between the two segments.
  fs::remove(out);
  auto none = clip::extract_audio_clip(segs, at("10:00:01.100"), at("10:00:01.900"), out);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(fs::exists(out));
  // The window is half-open: a frame that starts exactly at its end is not kept.
  auto edge = clip::extract_audio_clip(segs, at("10:00:01.900"), at("10:00:02.005333"), out);
  ASSERT_TRUE(edge);
  EXPECT_FALSE(*edge);

  auto empty = clip::extract_audio_clip({}, at("10:00:00"), at("10:00:04"), out);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);
  EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"seg_000007.m4a", "seg_000009.m4a"}));
}

TEST(ExtractAudioClip, UnusableSegmentsAreSkippedWithWarnings) {
  TempDir dir;
  velto_log::testing::Capture cap;
  fs::path out = dir / "out.m4a";
  auto unreadable = [](const fs::path& p, bool copy = false) {
    return fmt::format("audio clip: skipping unreadable segment {}{}: open {}: No such file or directory",
                       p.string(), copy ? " during copy" : "", p.string());
  };
  std::vector<footage::Segment> gone = {segment(1, dir / "seg_000001.m4a", "10:00:00", "10:00:01"),
                                        segment(2, dir / "seg_000002.m4a", "10:00:01", "10:00:02"),
                                        segment(3, dir / "seg_000003.m4a", "10:00:02", "10:00:03")};
  auto none = clip::extract_audio_clip(gone, at("10:00:00"), at("10:00:03"), out);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(warnings(cap), (std::vector<std::string>{unreadable(gone[0].path), unreadable(gone[1].path),
                                                     unreadable(gone[2].path)}));
  EXPECT_FALSE(fs::exists(out));

  cap.clear();
  fs::path good = write_audio(dir / "seg_000002.m4a", tone(), 0, 47);
  // Each segment is opened once: warned about once, "during copy" once the reference is known.
  std::vector<footage::Segment> segs = {gone[0], segment(2, good, "10:00:01", "10:00:02"), gone[2]};
  auto first = clip::extract_audio_clip(segs, at("10:00:00"), at("10:00:03"), out);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, at("10:00:01"));
  EXPECT_EQ(warnings(cap),
            (std::vector<std::string>{unreadable(gone[0].path), unreadable(gone[2].path, true)}));

  // A video segment before the reference is warned about once; one after it is passed over.
  cap.clear();
  fs::path video = dir / "seg_000000.mp4";
  fx::write_h264_segment(video, fx::encode_h264({.frames = 3}), 90000, 30);
  segs = {segment(0, video, "10:00:00", "10:00:01"), segment(2, good, "10:00:01", "10:00:02"),
          segment(3, video, "10:00:02", "10:00:03")};
  ASSERT_TRUE(clip::extract_audio_clip(segs, at("10:00:00"), at("10:00:03"), out));
  EXPECT_EQ(warnings(cap), std::vector<std::string>{"audio clip: segment has no audio track " +
                                                    video.string() + ": no audio track in segment"});
  EXPECT_EQ(clip::read_segment(out)->track(1)->sample_count(), 47u);
}

TEST(ExtractAudioClip, ASegmentOfDeeplyNestedBoxesIsSkippedAndTheCutGoesOn) {
  TempDir dir;
  using namespace box_build;
  // 20,000 "wave" boxes one in another (160 KB): a reader that recursed per level would overflow
  // the stack.
  const std::string stbl = stsd(mp4a(nested("wave", 20'000, esds({0x11, 0x90})))) + table("stts", 0, {}) +
                           table("stsc", 0, {}) + stsz(0, 0, {}) + table("stco", 0, {});
  const fs::path bomb = dir / "seg_000002.m4a";
  write_file(bomb, ftyp() + box("moov", mvhd() + trak(1, "soun", 48000, stbl)));
  std::vector<footage::Segment> segs = {
      segment(1, write_audio(dir / "seg_000001.m4a", tone(), 0, 47), "10:00:00", "10:00:01"),
      segment(2, bomb, "10:00:01", "10:00:02"),
      segment(3, write_audio(dir / "seg_000003.m4a", tone(), 47, 47), "10:00:02", "10:00:03")};

  velto_log::testing::Capture cap;
  velto_base::Result<std::optional<velto_time::Instant>> cut = std::nullopt;
  auto t = velto_base::spawn_thread({.name = "audio-cut", .stack_size = 1 << 20}, [&] {
    cut = clip::extract_audio_clip(segs, at("10:00:00"), at("10:00:03"), dir / "out.m4a");
  });
  ASSERT_TRUE(t);
  t->join();
  ASSERT_TRUE(cut && *cut) << (cut ? "nothing cut" : cut.error().chain());
  EXPECT_EQ(warnings(cap),
            std::vector<std::string>{"audio clip: skipping unreadable segment " + bomb.string() +
                                     " during copy: wave boxes nested deeper than 8 levels"});
  EXPECT_EQ(clip::read_segment(dir / "out.m4a")->track(1)->sample_count(), 94u);
}

TEST(ExtractAudioClip, ConfigurationChecks) {
  TempDir dir;
  fs::path first = write_audio(dir / "seg_000001.m4a", tone(), 0, 47);
  fs::path slower = dir / "seg_000002.m4a";
  fx::write_aac_segment(slower, fx::encode_aac({.sample_rate = 44100, .frames = 20}));
  fs::path out = dir / "out.m4a";
  write_file(out, "an older file");
  std::vector<footage::Segment> segs = {segment(1, first, "10:00:00", "10:00:01"),
                                        segment(2, slower, "10:00:01", "10:00:02")};
  auto r = clip::extract_audio_clip(segs, at("10:00:00"), at("10:00:02"), out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "non-uniform AAC config across segments (seq 2, " + slower.string() + ")");
  EXPECT_EQ(read_file(out), "an older file");
  EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"out.m4a", "seg_000001.m4a", "seg_000002.m4a"}));

  // Another object type with the same frequency, channels and timescale is copied.
  auto main = fx::encode_aac({.frames = 20, .main_profile = true});
  ASSERT_EQ(main.config.object_type, 1);
  fs::path other = dir / "seg_000003.m4a";
  fx::write_aac_segment(other, main);
  segs = {segment(1, first, "10:00:00", "10:00:01"), segment(3, other, "10:00:01", "10:00:02")};
  auto mixed = clip::extract_audio_clip(segs, at("10:00:00"), at("10:00:02"), out);
  ASSERT_TRUE(mixed && *mixed) << (mixed ? "" : mixed.error().chain());
  auto reader = clip::read_segment(out);
  EXPECT_EQ(reader->track(1)->sample_count(), 47u + main.frames.size());
  EXPECT_EQ(*reader->track(1)->audio_object_type(), 2) << "the reference's object type";

  // Values the reference must have.
  using namespace box_build;
  auto crafted = [&](const char* name, std::string entry, std::uint32_t timescale = 48000) {
    std::string tables = table("stts", 0, {}) + table("stsc", 0, {}) + stsz(0, 0, {}) + table("stco", 0, {});
    fs::path p = dir / name;
    write_file(p, ftyp() + box("moov", mvhd() + trak(1, "soun", timescale, stsd(entry) + tables)));
    return p;
  };
  struct Case {
    fs::path path;
    std::string text;
  } cases[] = {
      {crafted("no_entry.m4a", ""), "missing AAC profile: track has no mp4a sample entry"},
      {crafted("no_esds.m4a", mp4a("")), "missing AAC profile: mp4a sample entry has no esds box"},
      {crafted("aot0.m4a", mp4a(esds({0x01, 0x90}))), "missing AAC profile: invalid audio object type"},
      {crafted("freq13.m4a", mp4a(esds({0x16, 0x90}))),
       "missing AAC freq index: invalid sampling frequency index"},
      {crafted("chan0.m4a", mp4a(esds({0x11, 0x80}))),
       "missing AAC channel config: invalid channel configuration"},
      {crafted("ticks0.m4a", mp4a(esds({0x11, 0x90})), 0), "reference audio timescale is 0"},
  };
  for (const auto& c : cases) {
    auto e =
        clip::extract_audio_clip(std::vector<footage::Segment>{segment(0, c.path, "10:00:00", "10:00:01")},
                                 at("10:00:00"), at("10:00:01"), out);
    ASSERT_FALSE(e) << c.text;
    EXPECT_EQ(e.error().chain(), c.text);
  }
  // A later segment's object type is not read: only the reference's must be known.
  segs = {segment(1, first, "10:00:00", "10:00:01"), segment(4, cases[2].path, "10:00:01", "10:00:02")};
  auto later = clip::extract_audio_clip(segs, at("10:00:00"), at("10:00:02"), out);
  ASSERT_TRUE(later && *later);
  // Its frequency index and channels are.
  segs = {segment(1, first, "10:00:00", "10:00:01"), segment(5, cases[4].path, "10:00:01", "10:00:02")};
  EXPECT_EQ(clip::extract_audio_clip(segs, at("10:00:00"), at("10:00:02"), out).error().chain(),
            "missing AAC channel config: invalid channel configuration");
}

TEST(MuxAudio, AddsTheSoundAsSecondTrack) {
  TempDir dir;
  auto v0 = fx::encode_h264({.frames = 30, .keyint = 10});
  auto v1 = fx::encode_h264({.frames = 30, .keyint = 10, .pattern_seed = 1});
  fx::write_h264_segment(dir / "seg_000000.mp4", v0, 90000, 30);
  fx::write_h264_segment(dir / "seg_000001.mp4", v1, 90000, 30);
  fs::create_directories(dir / "clips");
  fs::path desk = dir / "clips" / "desk.mp4";
  std::vector<footage::Segment> video = {segment(0, dir / "seg_000000.mp4", "10:00:00", "10:00:01"),
                                         segment(1, dir / "seg_000001.mp4", "10:00:01", "10:00:02")};
  ASSERT_TRUE(clip::extract_clip(video, desk));
  const std::string before = read_file(desk);
  write_file(dir / "before.mp4", before);

  // 200 frames (4.27 s) of sound: longer than the 2 s of video, and kept whole.
  fs::path sound = write_audio(dir / "clips" / "sound.m4a", tone(), 0, 200);
  write_file(dir / "clips" / "desk.mux.tmp", "left over from a failed mux");
  auto r = clip::mux_audio(desk, sound);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(files_in(dir / "clips"), (std::vector<std::string>{"desk.mp4", "sound.m4a"}));

  std::string file = read_file(desk);
  EXPECT_EQ(clip_support::hex(file.substr(0, 28)), clip_support::hex(before.substr(0, 28)))
      << "the clip's file type";
  auto mvhd = box_walk::find(file, "moov/mvhd");
  EXPECT_EQ(box_walk::be32(mvhd->payload, 12), 90000u);
  ASSERT_TRUE(box_walk::trak(file, 1));
  EXPECT_FALSE(box_walk::trak(file, 2)) << "exactly two tracks";
  for (int t = 0; t < 2; ++t) {
    auto tkhd = box_walk::find_in(*box_walk::trak(file, t), "tkhd");
    EXPECT_EQ(box_walk::be32(tkhd->payload, 12), static_cast<std::uint32_t>(t + 1));
  }
  EXPECT_EQ(table_payload(file, 0, "mdia/hdlr").substr(8, 4), "vide");
  EXPECT_EQ(table_payload(file, 1, "mdia/hdlr").substr(8, 4), "soun");
  for (const char* table : {"mdia/minf/stbl/stts", "mdia/minf/stbl/stsz", "mdia/minf/stbl/stss",
                            "mdia/minf/stbl/stsd", "mdia/mdhd", "tkhd"}) {
    EXPECT_EQ(table_payload(file, 0, table), table_payload(before, 0, table))
        << "video " << table << " unchanged";
  }
  EXPECT_EQ(table_payload(file, 1, "mdia/minf/stbl/stsd"),
            table_payload(read_file(sound), 0, "mdia/minf/stbl/stsd"));

  auto probe = fx::probe(desk);
  ASSERT_EQ(probe.error, "");
  ASSERT_EQ(probe.streams.size(), 2u);
  EXPECT_EQ(probe.streams[0].codec, "h264");
  EXPECT_EQ(probe.streams[1].codec, "aac");
  const auto& vp = probe.streams[0].packets;
  const auto& ap = probe.streams[1].packets;
  ASSERT_EQ(vp.size(), 60u);
  ASSERT_EQ(ap.size(), 200u) << "the sound is not trimmed to the video";
  // The movie box first, so that a player reading from the start has both tables before the
  // media it asks for.
  std::vector<std::string> top;
  for (const auto& b : box_walk::children(file))
    top.push_back(b.type);
  EXPECT_EQ(top, (std::vector<std::string>{"ftyp", "moov", "mdat"}));
  EXPECT_EQ(vp.front().pos, static_cast<std::int64_t>(box_walk::find(file, "mdat")->offset + 16));

  // Then the two tracks interleaved in time order, a chunk of up to a second at a time, so that a
  // player reading on from the start finds sound beside the picture it plays: a chunk of video,
  // one of sound, and so on, the rest of the longer sound at the end.
  struct Chunk {
    int track;
    std::int64_t pos;
    std::int64_t bytes = 0;
    std::int64_t held = 0;  // ticks from its first sample's start to its last's
  };
  std::vector<Chunk> chunks;
  for (int t = 0; t < 2; ++t) {
    const auto trak = *box_walk::trak(file, t);
    const auto offsets = box_walk::words(*box_walk::find_in(trak, "mdia/minf/stbl/stco"), 2);
    const auto stsc = box_walk::words(*box_walk::find_in(trak, "mdia/minf/stbl/stsc"), 2);
    const auto& packets = t == 0 ? vp : ap;
    std::size_t next = 0;
    for (std::size_t e = 0; e + 2 < stsc.size(); e += 3) {
      const std::size_t until = e + 3 < stsc.size() ? stsc[e + 3] - 1 : offsets.size();
      for (std::size_t c = stsc[e] - 1; c < until; ++c) {
        ASSERT_LE(next + stsc[e + 1], packets.size());
        Chunk chunk{.track = t, .pos = offsets[c]};
        EXPECT_EQ(packets[next].pos, chunk.pos);
        for (std::uint32_t k = 0; k < stsc[e + 1]; ++k)
          chunk.bytes += packets[next + k].size;
        chunk.held = packets[next + stsc[e + 1] - 1].dts - packets[next].dts;
        next += stsc[e + 1];
        chunks.push_back(chunk);
      }
    }
    EXPECT_EQ(next, packets.size()) << "the chunks of track " << t + 1 << " hold every sample";
  }
  std::sort(chunks.begin(), chunks.end(), [](const Chunk& a, const Chunk& b) { return a.pos < b.pos; });
  std::vector<int> tracks;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    tracks.push_back(chunks[i].track);
    EXPECT_LT(chunks[i].held, chunks[i].track == 0 ? 90000 : 48000)
        << "chunk " << i << " holds up to a second";
    if (i > 0) {
      EXPECT_EQ(chunks[i].pos, chunks[i - 1].pos + chunks[i - 1].bytes) << "chunk " << i << " follows on";
    }
  }
  EXPECT_EQ(tracks, (std::vector<int>{0, 1, 0, 1, 1, 1, 1}));

  // Every sample reads back as it was in the video clip and the sound file.
  auto muxed = clip::read_segment(desk);
  auto video_before = clip::read_segment(dir / "before.mp4");
  auto sound_before = clip::read_segment(sound);
  ASSERT_TRUE(muxed && video_before && sound_before);
  for (auto [track, from, n] : {std::tuple{1u, &*video_before, 60u}, std::tuple{2u, &*sound_before, 200u}}) {
    ASSERT_EQ(muxed->track(track)->sample_count(), n);
    for (std::uint32_t i = 1; i <= n; ++i)
      EXPECT_EQ(**muxed->read_sample(track, i), **from->read_sample(1, i))
          << "track " << track << " sample " << i;
  }
  EXPECT_EQ(ap.front().dts, 0);
  EXPECT_EQ(fx::decode(desk, "video").frames, 60);
  auto audio = fx::decode(desk, "audio");
  EXPECT_EQ(audio.failed_packets, 0);
  EXPECT_EQ(audio.frames, 200);
}

TEST(MuxAudio, ClipsOfEveryLayoutReadAndMuxAlike) {
  TempDir dir;
  fx::write_h264_segment(dir / "seg_000000.mp4", fx::encode_h264({.frames = 90, .keyint = 10}), 90000, 30);
  std::vector<footage::Segment> video = {segment(0, dir / "seg_000000.mp4", "10:00:00", "10:00:03")};
  fs::path sound = write_audio(dir / "sound.m4a", tone(), 0, 141);
  fs::path now = dir / "now.mp4";
  ASSERT_TRUE(clip::extract_clip(video, now, sound));
  // The clips with sound written before: the movie box last, then first with the tracks apart.
  fs::path last = dir / "last.mp4";
  fx::rewrite_movie_last(now, last);
  fs::path apart = dir / "apart.mp4";
  fx::rewrite_tracks_apart(now, apart);
  ASSERT_EQ(box_walk::children(read_file(last))[1].type, "mdat");
  ASSERT_EQ(box_walk::children(read_file(apart))[1].type, "moov");
  ASSERT_TRUE(read_file(apart) != read_file(now)) << "the clip of today interleaves its tracks";

  auto a = clip::read_segment(now);
  ASSERT_TRUE(a);
  for (const fs::path& older : {last, apart}) {
    SCOPED_TRACE(older.filename().string());
    // Each reads back to the same samples.
    auto b = clip::read_segment(older);
    ASSERT_TRUE(b);
    for (std::uint32_t id : {1u, 2u}) {
      ASSERT_EQ(a->track(id)->sample_count(), b->track(id)->sample_count());
      for (std::uint32_t i = 1; i <= a->track(id)->sample_count(); ++i)
        EXPECT_EQ(**a->read_sample(id, i), **b->read_sample(id, i)) << "track " << id << " sample " << i;
    }
  }
  // Sound muxed anew into any of them (a clip whose mux is done again) gives the same clip.
  fs::path other = write_audio(dir / "other.m4a", tone(), 100, 40);
  for (const fs::path& clip_file : {now, last, apart})
    ASSERT_TRUE(clip::mux_audio(clip_file, other));
  EXPECT_EQ(read_file(last), read_file(now));
  EXPECT_EQ(read_file(apart), read_file(now));
  EXPECT_EQ(fx::decode(apart, "video").frames, 90);
}

TEST(MuxAudio, FailuresLeaveTheClipAlone) {
  TempDir dir;
  fs::create_directories(dir / "clips");
  fs::path desk = dir / "clips" / "desk.mp4";
  fx::write_h264_segment(desk, fx::encode_h264({.frames = 5}), 90000, 30);
  fs::path sound = write_audio(dir / "clips" / "sound.m4a", tone(), 0, 10);
  const std::string clip_bytes = read_file(desk);
  const std::string sound_bytes = read_file(sound);

  EXPECT_EQ(clip::mux_audio(sound, sound).error().message(), "no video track in segment");
  EXPECT_EQ(read_file(sound), sound_bytes);
  EXPECT_EQ(clip::mux_audio(desk, desk).error().message(), "no audio track in segment");
  EXPECT_EQ(clip::mux_audio(desk, dir / "none.m4a").error().message(), "open " + (dir / "none.m4a").string());
  EXPECT_EQ(read_file(desk), clip_bytes);
  EXPECT_EQ(files_in(dir / "clips"), (std::vector<std::string>{"desk.mp4", "sound.m4a"}));

  // A sound file whose samples cannot be read: the clip does not change and the temporary goes.
  std::string broken = sound_bytes;
  broken.replace(broken.rfind("stco") + 12, 4, box_build::u32(0x7FFFFFF0));
  write_file(dir / "clips" / "broken.m4a", broken);
  auto r = clip::mux_audio(desk, dir / "clips" / "broken.m4a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sample 1 of track 1 lies outside the file");
  EXPECT_EQ(read_file(desk), clip_bytes);
  EXPECT_EQ(files_in(dir / "clips"), (std::vector<std::string>{"broken.m4a", "desk.mp4", "sound.m4a"}));
  ASSERT_TRUE(clip::mux_audio(desk, sound));
  EXPECT_FALSE(fs::exists(dir / "clips" / "desk.mux.tmp"));
}

TEST(ExtractClipWithSound, OnePassGivesTheBytesOfACutAndAMux) {
  TempDir dir;
  fx::write_h264_segment(dir / "seg_000000.mp4", fx::encode_h264({.frames = 30, .keyint = 10}), 90000, 30);
  fx::write_h264_segment(dir / "seg_000001.mp4",
                         fx::encode_h264({.frames = 30, .keyint = 10, .pattern_seed = 1}), 90000, 30);
  std::vector<footage::Segment> video = {segment(0, dir / "seg_000000.mp4", "10:00:00", "10:00:01"),
                                         segment(1, dir / "seg_000001.mp4", "10:00:01", "10:00:02")};
  fs::create_directories(dir / "clips");
  fs::path sound = write_audio(dir / "sound.m4a", tone(), 0, 200);

  fs::path two_pass = dir / "clips" / "two.mp4";
  ASSERT_TRUE(clip::extract_clip(video, two_pass));
  ASSERT_TRUE(clip::mux_audio(two_pass, sound));
  fs::path one_pass = dir / "clips" / "one.mp4";
  auto r = clip::extract_clip(video, one_pass, sound);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(read_file(one_pass), read_file(two_pass));
  EXPECT_EQ(files_in(dir / "clips"), (std::vector<std::string>{"one.mp4", "two.mp4"}));

  // A sound that cannot be used fails before any file is made, and leaves an older clip alone.
  const std::string older = read_file(one_pass);
  struct Case {
    const char* name;
    fs::path sound;
    std::string message;
  } cases[] = {
      {"missing", dir / "none.m4a", "open " + (dir / "none.m4a").string()},
      {"video only", dir / "seg_000000.mp4", "no audio track in segment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bad = clip::extract_clip(video, one_pass, c.sound);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "sound " + c.sound.string());
    EXPECT_NE(bad.error().chain().find(c.message), std::string::npos) << bad.error().chain();
    EXPECT_EQ(read_file(one_pass), older);
    EXPECT_EQ(files_in(dir / "clips"), (std::vector<std::string>{"one.mp4", "two.mp4"}));
  }
}
