#include "qz_recorder/audio/writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "audio_support.hpp"
#include "velto_isobmff/reader.hpp"
#include "velto_isobmff_testing/box_walk.hpp"
#include "velto_isobmff_testing/fixtures.hpp"
#include "velto_testing/temp_dir.hpp"

using namespace qz_recorder::audio;
using writer::AudioSegmentWriter;
namespace fs = std::filesystem;

namespace {

velto_time::Instant at(std::string_view text) {
  auto r = velto_time::parse_rfc3339(text);
  if (!r) throw std::runtime_error("bad instant");
  return r->utc;
}

const velto_time::Instant kStart = at("2025-03-05T10:00:00Z");
constexpr const char* kWriterSession = "0b6f2a4e-4a1c-4f55-9a0e-1d2c3b4a5f60";

// One real AAC frame of a tone, to be written as often as a test needs.
const std::vector<std::uint8_t>& aac_frame() {
  static const std::vector<std::uint8_t> frame = [] {
    auto enc = mft::Transform::new_aac_encoder();
    if (!enc) throw std::runtime_error(enc.error().chain());
    auto out = (*enc)->process_input(audio_support::as_bytes(audio_support::stereo_tone(440, 0.2, 0.5)));
    if (!out || out->size() < 3) throw std::runtime_error("no frames");
    return *(*out)[2];
  }();
  return frame;
}

struct Footage {
  velto_testing::TempDir dir;
  fs::path source_dir() const { return dir.path() / "sessions" / kWriterSession / "audio-desktop"; }
  fs::path index() const { return source_dir() / "index.jsonl"; }
  fs::path seg(const char* name) const { return source_dir() / name; }

  AudioSegmentWriter open(std::uint64_t start_seq = 0) {
    auto w = AudioSegmentWriter::open(dir.path(), kWriterSession, "audio-desktop", start_seq, kStart);
    if (!w) throw std::runtime_error(w.error().chain());
    return std::move(*w);
  }
  std::vector<std::string> index_lines() const {
    std::vector<std::string> lines;
    std::string text = velto_testing::read_file(index());
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t nl = text.find('\n', pos);
      lines.push_back(text.substr(pos, nl - pos));
      pos = nl + 1;
    }
    return lines;
  }
  std::string line(std::uint64_t seq, const char* file, const char* start, const char* end) const {
    return fmt::format(R"({{"seq":{},"path":"{}","start_ts":"{}","end_ts":"{}"}})", seq, seg(file).string(),
                       start, end);
  }
};

void write_frames(AudioSegmentWriter& w, int n) {
  for (int i = 0; i < n; ++i) {
    auto s = w.write_frame(aac_frame());
    if (!s) throw std::runtime_error(s.error().chain());
  }
}

std::vector<std::string> m4a_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".m4a") out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(SampleInstant, FollowsTheSampleCount) {
  EXPECT_EQ(writer::sample_instant(kStart, 0), kStart);
  EXPECT_EQ(writer::sample_instant(kStart, 480'256), at("2025-03-05T10:00:10.005333Z"));
  EXPECT_EQ(writer::sample_instant(kStart, 47), kStart.plus(std::chrono::microseconds(979)));  // floor
  EXPECT_EQ(writer::sample_instant(kStart, 48'000ull * 86'400), at("2025-03-06T10:00:00Z"));
}

TEST(AudioSegmentWriter, The470thFrameStartsTheNextSegment) {
  struct Case {
    std::uint64_t start_seq;
    const char* first;
    const char* second;
  } cases[] = {{0, "seg_000000.m4a", "seg_000001.m4a"}, {12, "seg_000012.m4a", "seg_000013.m4a"}};
  for (const Case& c : cases) {
    Footage f;
    AudioSegmentWriter w = f.open(c.start_seq);
    write_frames(w, 469);
    EXPECT_EQ(f.index_lines(), std::vector<std::string>{});  // nothing finished yet
    write_frames(w, 1);
    EXPECT_EQ(w.seq(), c.start_seq + 1);
    ASSERT_TRUE(w.finish());

    EXPECT_EQ(m4a_files(f.source_dir()), (std::vector<std::string>{c.first, c.second}));
    EXPECT_EQ(
        f.index_lines(),
        (std::vector<std::string>{
            f.line(c.start_seq, c.first, "2025-03-05T10:00:00Z", "2025-03-05T10:00:10.005333Z"),
            // one more frame: 481,280 samples in all
            f.line(c.start_seq + 1, c.second, "2025-03-05T10:00:10.005333Z", "2025-03-05T10:00:10.026666Z"),
        }));

    const auto first = velto_isobmff_testing::probe(f.seg(c.first));
    ASSERT_EQ(first.error, "");
    ASSERT_EQ(first.streams.size(), 1u);
    const auto& s = first.streams[0];
    EXPECT_EQ(s.codec, "aac");
    EXPECT_EQ(s.sample_rate, 48'000);
    EXPECT_EQ(s.channels, 2);
    ASSERT_EQ(s.packets.size(), 469u);
    for (std::size_t i = 0; i < s.packets.size(); ++i) {
      EXPECT_EQ(s.packets[i].dts, static_cast<std::int64_t>(i) * 1024);
      EXPECT_EQ(s.packets[i].duration, 1024);
      EXPECT_TRUE(s.packets[i].keyframe);
    }
    EXPECT_EQ(velto_isobmff_testing::probe(f.seg(c.second)).streams.at(0).packets.size(), 1u);
  }
}

TEST(AudioSegmentWriter, SegmentsAreAacLcThatDecodes) {
  Footage f;
  AudioSegmentWriter w = f.open();
  write_frames(w, 50);
  ASSERT_TRUE(w.finish());
  const auto d = audio_support::decode_audio(f.seg("seg_000000.m4a"));
  EXPECT_EQ(d.error, "");
  EXPECT_EQ(d.codec, "aac");
  EXPECT_EQ(d.profile, "LC");
  EXPECT_EQ(d.sample_rate, 48'000);
  EXPECT_EQ(d.channels, 2);
  EXPECT_EQ(d.packets, 50);
  EXPECT_EQ(d.left.size(), 50u * 1024);
}

TEST(AudioSegmentWriter, FinishedBeforeAnyFrameLeavesNothing) {
  Footage f;
  AudioSegmentWriter w = f.open(7);
  EXPECT_TRUE(fs::exists(f.seg("seg_000007.m4a")));
  ASSERT_TRUE(w.finish());
  EXPECT_TRUE(m4a_files(f.source_dir()).empty());
  EXPECT_TRUE(fs::exists(f.index()));
  EXPECT_EQ(fs::file_size(f.index()), 0u);
}

TEST(AudioSegmentWriter, EmptyFrameIsOneSample) {
  Footage f;
  AudioSegmentWriter w = f.open();
  ASSERT_TRUE(w.write_frame({}));
  write_frames(w, 1);
  ASSERT_TRUE(w.finish());
  auto r = velto_isobmff::Reader::open(f.seg("seg_000000.m4a"));
  ASSERT_TRUE(r) << r.error().chain();
  ASSERT_EQ(r->track(1)->sample_count(), 2u);
  auto first = r->read_sample(1, 1);
  ASSERT_TRUE(first && *first);
  EXPECT_TRUE((*first)->bytes.empty());
  EXPECT_EQ((*first)->duration, 1024u);
  auto second = r->read_sample(1, 2);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->start_time, 1024u);
  EXPECT_EQ(f.index_lines(), std::vector<std::string>{f.line(0, "seg_000000.m4a", "2025-03-05T10:00:00Z",
                                                             "2025-03-05T10:00:00.042666Z")});
}

// A relaunched track gets a new writer with the next free number: it appends to the same index and
// leaves the earlier segments alone.
TEST(AudioSegmentWriter, RelaunchContinuesTheNumbering) {
  Footage f;
  AudioSegmentWriter first = f.open();
  write_frames(first, 470);
  ASSERT_TRUE(first.finish());
  const std::string kept = velto_testing::read_file(f.seg("seg_000001.m4a"));

  std::uint64_t next = 0;
  for (const auto& s : audio_support::read_index(f.index()))
    next = std::max(next, s.seq + 1);
  ASSERT_EQ(next, 2u);
  auto relaunched =
      AudioSegmentWriter::open(f.dir.path(), kWriterSession, "audio-desktop", next, at("2025-03-05T10:05:00Z"));
  ASSERT_TRUE(relaunched) << relaunched.error().chain();
  write_frames(*relaunched, 1);
  ASSERT_TRUE(relaunched->finish());

  const auto lines = f.index_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], f.line(2, "seg_000002.m4a", "2025-03-05T10:05:00Z", "2025-03-05T10:05:00.021333Z"));
  EXPECT_EQ(velto_testing::read_file(f.seg("seg_000001.m4a")), kept);
}

// A rotation that fails is retried by the next frame, and every sample is still counted once.
TEST(AudioSegmentWriter, FailedRotationsKeepTheTimeLine) {
  struct Case {
    const char* name;
    const char* blocked;  // made a folder, so that creating or appending to it fails
    const char* error;
    int failures;  // frames refused before the blocker goes
    std::vector<std::string> (*lines)(const Footage&);
  } cases[] = {
      {"the next segment cannot be created", "seg_000001.m4a", "create ", 2,
       [](const Footage& f) {
         return std::vector<std::string>{
             f.line(0, "seg_000000.m4a", "2025-03-05T10:00:00Z", "2025-03-05T10:00:10.005333Z"),
             f.line(1, "seg_000001.m4a", "2025-03-05T10:00:10.005333Z", "2025-03-05T10:00:10.026666Z")};
       }},
      // The first segment stays on disk without its line; the time line goes on after it.
      // The repeated rotation then finds no segment left to finish and goes on at once.
      {"the index line cannot be appended", "index.jsonl", "append audio segment index line", 1,
       [](const Footage& f) {
         return std::vector<std::string>{
             f.line(1, "seg_000001.m4a", "2025-03-05T10:00:10.005333Z", "2025-03-05T10:00:10.026666Z")};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Footage f;
    AudioSegmentWriter w = f.open();
    write_frames(w, 469);
    const fs::path blocked = f.seg(c.blocked);
    fs::remove(blocked);
    fs::create_directory(blocked);
    for (int attempt = 0; attempt < c.failures; ++attempt) {
      auto failed = w.write_frame(aac_frame());
      ASSERT_FALSE(failed);
      EXPECT_NE(failed.error().chain().find(c.error), std::string::npos) << failed.error().chain();
    }
    fs::remove(blocked);
    write_frames(w, 1);
    ASSERT_TRUE(w.finish());
    EXPECT_EQ(f.index_lines(), c.lines(f));
    EXPECT_EQ(m4a_files(f.source_dir()), (std::vector<std::string>{"seg_000000.m4a", "seg_000001.m4a"}));
  }
}

TEST(WriteM4a, ThreeFramesAndTheBoxes) {
  velto_testing::TempDir dir;
  const fs::path path = dir / "mix.m4a";
  const std::vector<mft::Chunk> frames(3, std::make_shared<const std::vector<std::uint8_t>>(aac_frame()));
  ASSERT_TRUE(writer::write_m4a(frames, path));

  auto r = velto_isobmff::Reader::open(path);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->file_type(), (velto_isobmff::FileType{"isom", 512, {"isom", "mp41"}}));
  EXPECT_EQ(r->movie_timescale(), 48'000u);
  ASSERT_EQ(r->tracks().size(), 1u);
  const velto_isobmff::Track* t = r->track(1);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->handler_type(), velto_isobmff::FourCC("soun"));
  EXPECT_EQ(t->timescale(), 48'000u);
  EXPECT_EQ(t->language(), "und");
  EXPECT_EQ(t->audio_object_type().value_or(0), 2);
  EXPECT_EQ(t->sampling_frequency_index().value_or(0), 3);
  EXPECT_EQ(t->channel_configuration().value_or(0), 2);
  EXPECT_EQ(t->bitrate(), 128'000u);
  ASSERT_EQ(t->sample_count(), 3u);
  for (std::uint32_t i = 1; i <= 3; ++i) {
    auto s = r->read_sample(1, i);
    ASSERT_TRUE(s && *s);
    EXPECT_EQ((*s)->start_time, (i - 1) * 1024u);
    EXPECT_EQ((*s)->bytes, aac_frame());
    EXPECT_TRUE((*s)->is_sync);
  }
  // The AudioSpecificConfig bytes themselves: AAC LC, 48 kHz, stereo.
  const std::string file = velto_testing::read_file(path);
  auto esds = box_walk::find(file, "moov/trak/mdia/minf/stbl/stsd/mp4a/esds");
  ASSERT_TRUE(esds);
  EXPECT_NE(esds->payload.find(std::string("\x05\x02\x11\x90", 4)), std::string::npos);
}

TEST(WriteM4a, EmptyListGivesAnEmptyTrack) {
  velto_testing::TempDir dir;
  ASSERT_TRUE(writer::write_m4a({}, dir / "empty.m4a"));
  auto r = velto_isobmff::Reader::open(dir / "empty.m4a");
  ASSERT_TRUE(r) << r.error().chain();
  ASSERT_NE(r->track(1), nullptr);
  EXPECT_EQ(r->track(1)->sample_count(), 0u);
}

TEST(WriteM4a, UncreatableFileNamesTheStep) {
  velto_testing::TempDir dir;
  auto s = writer::write_m4a({}, dir / "missing" / "x.m4a");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "create " + (dir / "missing" / "x.m4a").string());
}
