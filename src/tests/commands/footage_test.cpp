// The footage tools through the door, over a real journal and footage folders of real segments.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/footage.hpp"
#include "door_support.hpp"
#include "qz_core/api/service.hpp"
#include "qz_core/orchestrator/orchestrator.hpp"
#include "qz_core/roundtrip/engine.hpp"
#include "qz_core/store/list.hpp"
#include "qz_core/store/markers.hpp"
#include "qz_core/store/store.hpp"
#include "qz_core/store/tags.hpp"
#include "time_support.hpp"
#include "velto_base/uuid.hpp"
#include "velto_isobmff_testing/fixtures.hpp"
#include "velto_json/writer.hpp"
#include "velto_log/log.hpp"
#include "velto_testing/temp_dir.hpp"
#include "velto_time/time.hpp"

using namespace app::commands;

namespace {

namespace fs = std::filesystem;
namespace store = qz_core::store;
using time_support::at;
using velto_time::Instant;

Instant plus_secs(Instant t, double secs) {
  return t.plus(std::chrono::nanoseconds(static_cast<std::int64_t>(secs * 1e9)));
}

const velto_isobmff_testing::H264Stream& video_stream() {
  static const auto stream =
      velto_isobmff_testing::encode_h264({.width = 64, .height = 48, .fps = 1, .frames = 4});
  return stream;
}
const velto_isobmff_testing::AacStream& audio_stream() {
  static const auto stream = velto_isobmff_testing::encode_aac({.frames = 188});
  return stream;
}

void stamp(const fs::path& file, Instant t) {
  fs::last_write_time(file, std::chrono::file_clock::from_sys(
                                std::chrono::time_point_cast<std::chrono::file_clock::duration>(t.to_sys())));
}

// Session ids as the recorder makes them (version-4 UUIDs), chosen so that id order is not time order.
const std::string kEarly = "f0000000-0000-4000-8000-00000000000a";  // began before local midnight
const std::string kB = "10000000-0000-4000-8000-00000000000b";
const std::string kC = "20000000-0000-4000-8000-00000000000c";
const std::string kAudio = "30000000-0000-4000-8000-00000000000d";
const std::string kOtherDay = "40000000-0000-4000-8000-00000000000e";

// A core over a temporary data folder: journal, engine, recorder, clip timing, the two folders.
struct Desk {
  velto_testing::TempDir dir;
  door_support::Harness h;
  app::core::CoreHandle core;
  std::vector<std::string> events;

  Desk() {
    auto opened = store::open(dir / "app.db");
    if (!opened) throw std::runtime_error(opened.error().chain());
    core.store = std::make_shared<store::Store>(std::move(*opened));
    core.engine = std::make_shared<qz_core::api::SharedEngine>();
    core.engine->engine = qz_core::roundtrip::engine_new(qz_core::roundtrip::default_roots());
    core.recorder = std::make_shared<app::recorder::SharedRecorder>();
    core.clip_timing = std::make_shared<qz_core::clip::SharedClipTiming>();
    core.data_root = dir.path();
    core.sessions_dir = dir / "footage" / "sessions";
    core.clips_dir = dir / "final" / "clips";
    auto ctx = std::make_shared<FootageContext>();
    ctx->core = core;
    ctx->events = [this](std::string_view name, const velto_json::Value& payload) -> velto_base::Status {
      events.push_back(std::string(name) + " " + velto_json::to_string(payload));
      return {};
    };
    bind_footage_commands(*h.door, ctx);
  }

  // The answer text, or "error: {text}".
  std::string call(const std::string& command, const std::string& args) { return h.answer(command, args); }

  fs::path folder(const std::string& session, const std::string& source) const {
    return core.sessions_dir / session / qz_core::orchestrator::file_safe_source_id(source);
  }

  // Real 4 s segments from `first` with their index lines; each file last written at its end.
  fs::path add(const std::string& session, const std::string& source, Instant first, int count) {
    const fs::path dir = folder(session, source);
    fs::create_directories(dir);
    const bool audio = source.starts_with("audio-");
    std::ofstream index(dir / "index.jsonl", std::ios::app);
    fs::path last;
    for (int i = 0; i < count; ++i) {
      const fs::path seg = dir / fmt::format("seg_{:06}{}", i + 1, audio ? ".m4a" : ".mp4");
      if (audio)
        velto_isobmff_testing::write_aac_segment(seg, audio_stream());
      else
        velto_isobmff_testing::write_h264_segment(seg, video_stream(), 90000, 1);
      const Instant start = plus_secs(first, 4.0 * i);
      const Instant end = plus_secs(start, 4.0);
      index << fmt::format(R"({{"seq":{},"path":"{}","start_ts":"{}","end_ts":"{}"}})", i + 1, seg.string(),
                           velto_time::to_rfc3339(start), velto_time::to_rfc3339(end))
            << "\n";
      index.flush();
      stamp(seg, end);
      last = seg;
    }
    return last;
  }

  void recording(const std::string& session, bool active) {
    std::lock_guard lock(core.recorder->mutex);
    core.recorder->recorder.config.session_id = session;
    core.recorder->recorder.statuses["monitor-1"] =
        active ? app::recorder::SourceStatus::Running : app::recorder::SourceStatus::Stopped;
  }

  void open_position(Instant entry) {
    std::lock_guard lock(core.engine->mutex);
    qz_core::Fill f{.fill_id = "f-1",
                    .instrument = "NQ 06-26",
                    .account = "ACCT-1",
                    .side = qz_core::Side::Buy,
                    .size = 1,
                    .price = 100.0,
                    .timestamp = entry};
    (void)qz_core::roundtrip::apply_fill(core.engine->engine, f);
  }
};

std::uint64_t bytes_below(const fs::path& dir) {
  std::uint64_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) n += e.file_size();
  return n;
}

// Every path below `root` with its bytes (folders as "<dir>").
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const auto rel = fs::relative(e.path(), root).string();
    if (e.is_directory()) {
      out[rel] = "<dir>";
    } else {
      std::ifstream in(e.path(), std::ios::binary);
      out[rel] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return out;
}

std::string session_json(const std::string& id, const std::string& start, const std::string& end,
                         std::size_t sources, std::uint64_t size, const std::string& blocked) {
  return fmt::format(
      R"({{"session_id":"{}","start_ts":"{}","end_ts":"{}","source_count":{},"size_bytes":{},"blocked":{}}})",
      id, start, end, sources, size, blocked.empty() ? "null" : "\"" + blocked + "\"");
}

}  // namespace

// ---- Sessions ---------------------------------------------------------------------------

TEST(FootageSessions, ListedByIdWithTheirBlocksAndDeletedUnderTheSameRules) {
  velto_testing::ScopedEnv tz("TZ", "Europe/Berlin");
  Desk d;
  EXPECT_EQ(d.call("list_sessions", R"({"date":"2026-03-14"})"), "[]");  // no sessions folder yet

  // Local midnight of 2026-03-14 in Berlin is 23:00 UTC the day before.
  d.add(kEarly, "monitor-1", at("2026-03-13T22:59:58Z"), 3);
  const auto b_last = d.add(kB, "monitor-1", at("2026-03-14T10:00:00Z"), 2);
  d.add(kB, "audio-desktop", at("2026-03-14T10:00:00Z"), 2);
  const auto c_last = d.add(kC, "window:77", at("2026-03-14T09:59:00.25Z"), 2);
  d.add(kAudio, "audio-mic", at("2026-03-14T10:30:00Z"), 2);
  d.add(kOtherDay, "monitor-1", at("2026-03-15T12:00:00Z"), 2);
  // An open position entered at 10:00:40 needs footage from 10:00:06 on (30 s lead-in, 4 s segments).
  stamp(b_last, at("2026-03-14T10:00:06Z"));
  stamp(c_last, at("2026-03-14T10:00:05Z"));

  const auto listing = [&](const std::string& b_blocked, const std::string& c_blocked) {
    return "[" +
           session_json(kB, "2026-03-14T10:00:00+00:00", "2026-03-14T10:00:08+00:00", 2,
                        bytes_below(d.core.sessions_dir / kB), b_blocked) +
           "," +
           session_json(kC, "2026-03-14T09:59:00.250+00:00", "2026-03-14T09:59:08.250+00:00", 1,
                        bytes_below(d.core.sessions_dir / kC), c_blocked) +
           "," +
           session_json(kAudio, "2026-03-14T10:30:00+00:00", "2026-03-14T10:30:08+00:00", 1,
                        bytes_below(d.core.sessions_dir / kAudio), "") +
           "," +
           session_json(kEarly, "2026-03-13T22:59:58+00:00", "2026-03-13T23:00:10+00:00", 1,
                        bytes_below(d.core.sessions_dir / kEarly), "") +
           "]";
  };
  EXPECT_EQ(d.call("list_sessions", R"({"date":"2026-03-14"})"), listing("", ""));

  d.open_position(at("2026-03-14T10:00:40Z"));
  EXPECT_EQ(d.call("list_sessions", R"({"date":"2026-03-14"})"), listing(std::string(kOpenTradeBlocked), ""));

  // Recording outranks the open trade, and holds a session that has no footage yet.
  d.recording(kB, true);
  EXPECT_EQ(d.call("list_sessions", R"({"date":"2026-03-14"})"), listing(std::string(kRecordingBlocked), ""));
  EXPECT_EQ(d.call("delete_session", R"({"sessionId":")" + kB + R"("})"),
            "error: " + std::string(kRecordingBlocked));
  const std::string fresh = "50000000-0000-4000-8000-00000000000f";
  d.recording(fresh, true);
  EXPECT_EQ(d.call("delete_session", R"({"sessionId":")" + fresh + R"("})"),
            "error: " + std::string(kRecordingBlocked));

  d.recording(kB, false);
  EXPECT_EQ(d.call("delete_session", R"({"sessionId":")" + kB + R"("})"),
            "error: " + std::string(kOpenTradeBlocked));
  EXPECT_TRUE(fs::exists(d.core.sessions_dir / kB / "monitor-1" / "seg_000001.mp4"));
  // Sound alone never holds a session for an open trade, however late it was written.
  EXPECT_EQ(d.call("delete_session", R"({"sessionId":")" + kAudio + R"("})"), "null");
  EXPECT_EQ(d.call("delete_session", R"({"sessionId":")" + kC + R"("})"), "null");
  EXPECT_FALSE(fs::exists(d.core.sessions_dir / kAudio));
  EXPECT_FALSE(fs::exists(d.core.sessions_dir / kC));

  EXPECT_EQ(d.call("list_sessions", R"({"date":"2026-03-15"})"),
            "[" +
                session_json(kOtherDay, "2026-03-15T12:00:00+00:00", "2026-03-15T12:00:08+00:00", 1,
                             bytes_below(d.core.sessions_dir / kOtherDay), std::string(kOpenTradeBlocked)) +
                "]");
  EXPECT_EQ(d.call("list_sessions", R"({"date":"2026-13-01"})"),
            "error: bad date 2026-13-01: input is out of range");
}

TEST(FootageSessions, SessionItemRows) {
  velto_testing::TempDir dir;
  const Instant start = at("2024-03-05T14:30:00Z");
  const Instant cutoff = at("2024-03-05T10:00:00Z");
  struct Case {
    double start_offset_secs;
    std::string start_text;
    std::optional<std::string> newest;  // the session's newest video file
    std::optional<std::string> active;
    bool cutoff;
    std::optional<std::string_view> blocked;
  };
  const std::string id = "60000000-0000-4000-8000-000000000001";
  const Case cases[] = {
      {0, "2024-03-05T14:30:00+00:00", std::nullopt, std::nullopt, true, std::nullopt},
      {0.25, "2024-03-05T14:30:00.250+00:00", "2024-03-05T09:59:59Z", std::nullopt, true, std::nullopt},
      {0.000125, "2024-03-05T14:30:00.000125+00:00", "2024-03-05T10:00:00Z", std::nullopt, true,
       kOpenTradeBlocked},
      {0.000000007, "2024-03-05T14:30:00.000000007+00:00", "2024-03-05T10:00:00Z", std::nullopt, false,
       std::nullopt},
      {0, "2024-03-05T14:30:00+00:00", "2024-03-05T11:00:00Z", id, true, kRecordingBlocked},
      {0, "2024-03-05T14:30:00+00:00", std::nullopt, "70000000-0000-4000-8000-000000000001", true,
       std::nullopt},
  };
  for (const auto& c : cases) {
    std::map<std::string, Instant> newest;
    if (c.newest) newest[id] = at(*c.newest);
    const qz_core::footage::FootageSession summary{id, plus_secs(start, c.start_offset_secs),
                                                   at("2024-03-05T14:31:00Z"), 3};
    const auto item =
        session_item(summary, dir.path(), newest, c.active, c.cutoff ? std::optional(cutoff) : std::nullopt);
    EXPECT_EQ(item.start_ts, c.start_text);
    EXPECT_EQ(item.end_ts, "2024-03-05T14:31:00+00:00");
    EXPECT_EQ(item.source_count, 3u);
    EXPECT_EQ(item.size_bytes, 0u);  // no such folder
    EXPECT_EQ(item.blocked, c.blocked ? std::optional(std::string(*c.blocked)) : std::nullopt)
        << c.start_text;
  }
}

TEST(FootageSessions, BadIdsTouchNothingAndAMissingFolderIsGone) {
  Desk d;
  d.add(kB, "monitor-1", at("2026-03-14T10:00:00Z"), 1);
  // Something a careless check would reach: a file beside the sessions and a folder named by dots.
  velto_testing::write_file(d.core.sessions_dir.parent_path() / "keep.txt", "keep");
  fs::create_directories(d.core.sessions_dir / "x..y");
  const auto before = tree_of(d.dir.path() / "footage");
  const char* bad[] = {"", "  ", "a/b", "a\\\\b", "a:b", "..", "x..y", "/abs", ".", "not-a-uuid",
                       // a UUID whose version is not 4
                       "10000000-0000-1000-8000-00000000000b"};
  for (const char* id : bad) {
    EXPECT_EQ(d.call("delete_session", fmt::format(R"({{"sessionId":"{}"}})", id)), "error: bad session id")
        << id;
  }
  EXPECT_EQ(tree_of(d.dir.path() / "footage"), before);

  velto_log::testing::Capture logs;
  const std::string missing = "80000000-0000-4000-8000-000000000001";
  EXPECT_EQ(d.call("delete_session", R"({"sessionId":")" + missing + R"("})"), "null");
  bool logged = false;
  for (const auto& e : logs.events())
    if (e.message == "session deleted by hand" && e.fields.size() == 1 && e.fields[0].name == "session_id" &&
        e.fields[0].value == missing)
      logged = e.level == velto_log::Level::Info;
  EXPECT_TRUE(logged);
  EXPECT_EQ(tree_of(d.dir.path() / "footage"), before);

  // A session folder that is a link is removed as a link; what it points to stays.
  velto_testing::write_file(d.dir / "elsewhere" / "precious.mp4", "data");
  const std::string linked = "90000000-0000-4000-8000-000000000001";
  fs::create_directory_symlink(d.dir / "elsewhere", d.core.sessions_dir / linked);
  EXPECT_EQ(d.call("delete_session", R"({"sessionId":")" + linked + R"("})"), "null");
  EXPECT_FALSE(fs::exists(fs::symlink_status(d.core.sessions_dir / linked)));
  EXPECT_TRUE(fs::exists(d.dir / "elsewhere" / "precious.mp4"));
}

TEST(FootageStorage, CountsFilesNotLinks) {
  Desk d;
  EXPECT_EQ(d.call("get_storage_usage", "{}"), R"({"raw_footage_bytes":0,"final_clips_bytes":0})");

  d.add(kB, "monitor-1", at("2026-03-14T10:00:00Z"), 2);
  velto_testing::write_file(d.core.clips_dir / "t-1" / "clip.mp4", std::string(1000, 'c'));
  // A sparse gigabyte outside, linked from both folders.
  const fs::path big = d.dir / "big.bin";
  {
    std::ofstream(big).close();
    fs::resize_file(big, 1ull << 30);
  }
  fs::create_symlink(big, d.core.sessions_dir / kB / "big.mp4");
  fs::create_symlink(big, d.core.clips_dir / "big.mp4");
  fs::create_directory_symlink(d.dir.path(), d.core.clips_dir / "loop");
  const auto raw = bytes_below(d.core.sessions_dir / kB / "monitor-1");
  EXPECT_EQ(d.call("get_storage_usage", "{}"),
            fmt::format(R"({{"raw_footage_bytes":{},"final_clips_bytes":1000}})", raw));
}

// ---- Retro clips ------------------------------------------------------------------------

TEST(RetroClips, ChecksRunInTheirOrder) {
  Desk d;
  struct Case {
    std::string date, start, end, sources, answer;
  };
  const Case cases[] = {
      {"2026-03-14", "2026-03-14T10:00", "2026-03-14T10:00:10Z", R"([])",
       "error: bad start: premature end of input"},
      {"x", "2026-03-14T10:00:00Z", "2026-03-14T10:00:1xZ", R"([])",
       "error: bad end: input contains invalid characters"},
      {"x", "2026-03-14T10:00:00Z", "2026-03-14T11:00:00+01:00", R"([])", "error: end must be after start"},
      {"x", "2026-03-14T10:00:10Z", "2026-03-14T10:00:00Z", R"(["monitor-1"])",
       "error: end must be after start"},
      {"x", "2026-03-14T10:00:00Z", "2026-03-14T10:00:10Z", R"([])", "error: no sources selected"},
      {"2026-3-x", "2026-03-14T10:00:00Z", "2026-03-14T10:00:10Z", R"(["monitor-1"])",
       "error: bad date: input contains invalid characters"},
      {"2026-03-14", "2026-03-14T10:00:00Z", "2026-03-14T10:00:10Z", R"(["monitor-1"])",
       "error: no footage for the selected sources at that time"},
  };
  for (const auto& c : cases) {
    const auto args = fmt::format(
        R"({{"req":{{"date":"{}","start_rfc3339":"{}","end_rfc3339":"{}","source_ids":{},"note":null}}}})",
        c.date, c.start, c.end, c.sources);
    EXPECT_EQ(d.call("generate_retro_clip", args), c.answer) << args;
  }
  EXPECT_TRUE(d.events.empty());
  auto trades = store::list_trades(*d.core.store, {}, store::SortKey::Time, store::SortDir::Desc);
  ASSERT_TRUE(trades);
  EXPECT_TRUE(trades->empty());
}

TEST(RetroClips, EachSourceFromTheSessionThatHoldsTheStart) {
  velto_testing::ScopedEnv tz("TZ", "Europe/Berlin");
  Desk d;
  // monitor-1 in one session, then a gap, then another; monitor-2 recorded in a third session.
  d.add(kB, "monitor-1", at("2026-03-14T10:00:00Z"), 5);      // 10:00:00 - 10:00:20
  d.add(kC, "monitor-1", at("2026-03-14T10:01:00Z"), 5);      // 10:01:00 - 10:01:20
  d.add(kAudio, "monitor-2", at("2026-03-14T10:00:08Z"), 5);  // 10:00:08 - 10:00:28
  d.add(kEarly, "monitor-3", at("2026-03-14T10:00:12Z"), 2);  // begins after the start below
  const auto req = [](std::string start, std::string end, std::string sources) {
    return fmt::format(
        R"({{"req":{{"date":"2026-03-14","start_rfc3339":"{}","end_rfc3339":"{}","source_ids":{},"note":"retest"}}}})",
        start, end, sources);
  };
  // In the gap between monitor-1's spans; footage that begins after the start does not count.
  EXPECT_EQ(
      d.call("generate_retro_clip", req("2026-03-14T10:00:40Z", "2026-03-14T10:01:10Z", R"(["monitor-1"])")),
      "error: no footage for the selected sources at that time");
  EXPECT_EQ(
      d.call("generate_retro_clip", req("2026-03-14T10:00:10Z", "2026-03-14T10:00:18Z", R"(["monitor-3"])")),
      "error: no footage for the selected sources at that time");
  // A span's end is outside it.
  EXPECT_EQ(
      d.call("generate_retro_clip", req("2026-03-14T10:00:28Z", "2026-03-14T10:00:30Z", R"(["monitor-2"])")),
      "error: no footage for the selected sources at that time");
  ASSERT_TRUE(d.events.empty());

  const std::string answer = d.call(
      "generate_retro_clip",
      req("2026-03-14T11:01:10.5+01:00", "2026-03-14T10:01:18Z", R"(["monitor-1","monitor-3","monitor-9"])"));
  const std::string start_ms = std::to_string(at("2026-03-14T10:01:10.5Z").unix_millis());
  ASSERT_TRUE(answer.starts_with("\"tag-" + start_ms + "-")) << answer;
  const std::string id = answer.substr(1, answer.size() - 2);
  EXPECT_TRUE(velto_base::is_uuid_v4(id.substr(4 + start_ms.size() + 1))) << id;
  EXPECT_EQ(d.events, (std::vector<std::string>{"clip-added null"}));

  // Two sources in two sessions: each cut from its own session's index.
  const std::string second = d.call("generate_retro_clip", req("2026-03-14T10:00:09Z", "2026-03-14T10:00:17Z",
                                                               R"(["monitor-2","monitor-1"])"));
  ASSERT_TRUE(second.starts_with("\"tag-")) << second;
  EXPECT_EQ(d.events.size(), 2u);

  auto trades = store::list_trades(*d.core.store, {}, store::SortKey::Time, store::SortDir::Desc);
  ASSERT_TRUE(trades);
  ASSERT_EQ(trades->size(), 2u);
  const auto& first = (*trades)[0];  // newest entry first
  EXPECT_EQ("\"" + first.id + "\"", answer);
  EXPECT_EQ(first.instrument, "TAG");
  EXPECT_EQ(first.clip_status, "ready");
  EXPECT_EQ(first.note, "retest");
  ASSERT_EQ(first.clips.size(), 1u);
  EXPECT_EQ(first.clips[0].source_id, "monitor-1");
  const auto& both = (*trades)[1];
  ASSERT_EQ(both.clips.size(), 2u);
  for (const auto& clip : both.clips) {
    EXPECT_TRUE(fs::path(clip.path).string().starts_with(d.core.clips_dir.string())) << clip.path;
    const auto probe = velto_isobmff_testing::probe(clip.path);
    EXPECT_EQ(probe.error, "") << clip.path;
    ASSERT_EQ(probe.streams.size(), 1u);
    EXPECT_EQ(probe.streams[0].codec, "h264");
    EXPECT_FALSE(probe.streams[0].packets.empty()) << clip.source_id;
  }
}

// ---- CSV export -------------------------------------------------------------------------

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

const std::string kHeader =
    "id,instrument,account,direction,entry_ts,exit_ts,duration_secs,pnl_points,pnl_estimated,size_peak,"
    "mfe_points,mae_points,mfe_at,mae_at,mae_mfe_partial,tags,clip_status,clip_count,clip_paths,"
    "note_general_assessment,note_entry_exit,note_emotions,note_process_vs_outcome,note_learning,mood_"
    "rating\n";

struct Library {
  Desk d;
  fs::path out = d.dir / "out";
  Library() { fs::create_directories(out); }

  void trade(const std::string& id, const std::string& entry, double pnl,
             const std::string& account = "SIM-123") {
    qz_core::Trade t;
    t.id = id;
    t.instrument = "NQ 06-26";
    t.account = account;
    t.direction = qz_core::Direction::Short;
    t.entry_ts = at(entry);
    t.exit_ts = plus_secs(t.entry_ts, 90.5);
    t.size_peak = 2;
    t.pnl_points = pnl;
    ASSERT_TRUE(store::upsert_trade(*d.core.store, t));
    ASSERT_TRUE(store::set_clip_status(*d.core.store, id, "ready"));
  }
  void clip(const std::string& trade_id, const std::string& source, const std::string& path) {
    qz_core::ClipRow c;
    c.trade_id = trade_id;
    c.source_id = source;
    c.path = path;
    c.start_ts = at("2026-03-14T10:00:00Z");
    c.end_ts = at("2026-03-14T10:02:00Z");
    c.label = "NQ short";
    ASSERT_TRUE(store::insert_clip(*d.core.store, c));
  }
  std::string tag(const std::string& name) {
    auto t = store::create_tag(*d.core.store, name, "sky");
    if (!t) throw std::runtime_error(t.error().chain());
    return t->id;
  }
  std::string export_to(const fs::path& dest, const std::string& filter = "{}") {
    return d.call("export_trades_csv", fmt::format(R"({{"filter":{},"dest":"{}"}})", filter, dest.string()));
  }
};

}  // namespace

TEST(TradeCsv, NoMatchIsTheHeaderAlone) {
  Library lib;
  lib.trade("t-1", "2026-03-14T10:00:00Z", 1.0);
  const fs::path dest = lib.out / "trades.csv";
  EXPECT_EQ(lib.export_to(dest, R"({"instrument":"ES"})"), "0");
  EXPECT_EQ(read_all(dest), kHeader);
  EXPECT_FALSE(fs::exists(lib.out / "trades.csv.tmp"));
}

TEST(TradeCsv, RowsWithTagsClipsNotesAndQuoting) {
  Library lib;
  lib.trade("t-old", "2026-03-14T09:00:00Z", -1.25);
  lib.trade("t-new", "2026-03-14T10:00:00.5Z", 2.0, "=HYPERLINK(\"x\")");
  const auto breakout = lib.tag("breakout");
  const auto a_plus = lib.tag("A+");
  ASSERT_TRUE(store::set_trade_tags(*lib.d.core.store, "t-new", {breakout, a_plus}));
  lib.clip("t-new", "monitor-1", "/clips/t-new/main.mp4");
  lib.clip("t-new", "monitor-2", "/clips/t-new/left,right.mp4");
  ASSERT_TRUE(store::set_excursion(*lib.d.core.store, "t-new", 3.5, "2026-03-14T10:00:30+00:00", -0.75,
                                   "2026-03-14T10:00:10+00:00", true));
  store::TradeNotes notes;
  notes.general_assessment = "good \"patience\"";
  notes.entry_exit = "line one\nline two";
  notes.learning = "=1+1";
  notes.mood_rating = 4;
  ASSERT_TRUE(store::set_trade_notes(*lib.d.core.store, "t-new", notes));

  // Without an extension the temporary file is "trades.csv.tmp"; the export keeps the name given.
  const fs::path dest = lib.out / "trades";
  EXPECT_EQ(lib.export_to(dest), "2");
  auto tags_order = store::list_trades(*lib.d.core.store, {}, store::SortKey::Time, store::SortDir::Desc);
  ASSERT_TRUE(tags_order);
  const std::string tags = (*tags_order)[0].tags[0].name + ";" + (*tags_order)[0].tags[1].name;
  const std::string expected =
      kHeader +
      "t-new,NQ "
      "06-26,\"'=HYPERLINK(\"\"x\"\")\",short,2026-03-14T10:00:00.500+00:00,2026-03-14T10:01:31+00:00,90,"
      "2.0,false,2,3.5,-0.75,2026-03-14T10:00:30+00:00,2026-03-14T10:00:10+00:00,true," +
      tags +
      ",ready,2,\"/clips/t-new/main.mp4;/clips/t-new/left,right.mp4\",\"good \"\"patience\"\"\",\"line "
      "one\nline "
      "two\",,,'=1+1,4\n"
      "t-old,NQ "
      "06-26,SIM-123,short,2026-03-14T09:00:00+00:00,2026-03-14T09:01:30.500+00:00,90,-1.25,false,2,,,,,"
      "false,,ready,0,,,,,,,\n";
  EXPECT_EQ(read_all(dest), expected);
  EXPECT_EQ(read_all(dest).find('\r'), std::string::npos);
  EXPECT_FALSE(fs::exists(lib.out / "trades.csv.tmp"));

  // An existing file is replaced.
  const fs::path again = lib.out / "report.csv";
  velto_testing::write_file(again, "old contents that are longer than nothing");
  EXPECT_EQ(lib.export_to(again, R"({"account":"SIM-123"})"), "1");
  EXPECT_TRUE(read_all(again).starts_with(kHeader + "t-old,"));
}

TEST(TradeCsv, RealsAndWordsForNonFiniteValues) {
  store::TradeExportRecord r;
  r.id = "t";
  r.direction = "long";
  r.pnl_points = std::numeric_limits<double>::quiet_NaN();
  r.mfe_points = std::numeric_limits<double>::infinity();
  r.mae_points = -std::numeric_limits<double>::infinity();
  r.size_peak = 4294967295u;
  r.duration_secs = -3;
  r.clip_count = 0;
  r.tags = "-scalp;@desk";  // only a leading sign is guarded
  r.mood_rating = -2;
  std::string line;
  append_csv_row(line, r);
  EXPECT_EQ(line, "t,,,long,,,-3,NaN,false,4294967295,inf,-inf,,,false,'-scalp;@desk,,0,,,,,,,-2\n");

  const std::pair<double, std::string> reals[] = {{30.0, "30.0"}, {1e16, "1e16"}, {1.5e-7, "1.5e-7"},
                                                  {0.1, "0.1"},   {-0.0, "-0.0"}, {123456.789, "123456.789"}};
  for (const auto& [x, text] : reals) {
    store::TradeExportRecord rr;
    rr.pnl_points = x;
    std::string l;
    append_csv_row(l, rr);
    EXPECT_EQ(l.substr(0, l.find(",false")), ",,,,,,0," + text) << text;
  }
}

TEST(TradeCsv, TemporaryNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"/d/trades", "/d/trades.csv.tmp"},
      {"/d/trades.csv", "/d/trades.csv.tmp"},
      {"/d/report.txt", "/d/report.csv.tmp"},
      {"/d/v1.2/report.final.txt", "/d/v1.2/report.final.csv.tmp"},
  };
  for (const auto& [dest, tmp] : cases)
    EXPECT_EQ(export_temp_path(dest).string(), tmp);
}

TEST(TradeCsv, RefusedDestinationsLeaveEverythingAsItWas) {
  Library lib;
  lib.trade("t-1", "2026-03-14T10:00:00Z", 1.0);
  struct Case {
    std::string dest, answer;
  };
  const fs::path missing = lib.out / "nowhere" / "trades.csv";
  const Case cases[] = {
      {missing.string(), "error: No such file or directory"},
      {"relative/trades.csv", "error: export destination must be an absolute path: relative/trades.csv"},
      {lib.out.string(), "error: export destination is not a regular file: " + lib.out.string()},
  };
  for (const auto& c : cases)
    EXPECT_EQ(lib.export_to(c.dest), c.answer) << c.dest;
  EXPECT_FALSE(fs::exists(lib.out / "nowhere"));
  EXPECT_TRUE(fs::is_empty(lib.out));

  // A link planted where the temporary file goes is refused; its target is untouched.
  const fs::path target = lib.d.dir / "victim.txt";
  velto_testing::write_file(target, "precious");
  fs::create_symlink(target, lib.out / "trades.csv.tmp");
  const std::string refused = lib.export_to(lib.out / "trades.csv");
  EXPECT_TRUE(refused.starts_with("error: ")) << refused;
  EXPECT_EQ(read_all(target), "precious");
  EXPECT_FALSE(fs::exists(lib.out / "trades.csv"));

  // A FIFO there does not hold the command.
  fs::remove(lib.out / "trades.csv.tmp");
  ASSERT_EQ(::mkfifo((lib.out / "trades.csv.tmp").c_str(), 0600), 0);
  EXPECT_TRUE(lib.export_to(lib.out / "trades.csv").starts_with("error: "));
  EXPECT_FALSE(fs::exists(lib.out / "trades.csv"));
}

// ---- Clips ------------------------------------------------------------------------------

TEST(ClipDeletion, OneAndManyThroughTheDoor) {
  Library lib;
  lib.trade("t-1", "2026-03-14T10:00:00Z", 1.0);
  lib.trade("t-2", "2026-03-14T11:00:00Z", 1.0);
  const fs::path one = lib.d.core.clips_dir / "t-1" / "main.mp4";
  const fs::path two = lib.d.core.clips_dir / "t-2" / "main.mp4";
  const fs::path outside = lib.d.dir / "outside.mp4";
  for (const auto& p : {one, two, outside})
    velto_testing::write_file(p, "clip");
  lib.clip("t-1", "monitor-1", one.string());
  lib.clip("t-2", "monitor-1", two.string());
  lib.clip("t-2", "monitor-2", outside.string());

  EXPECT_EQ(lib.d.call("delete_clip", R"({"tradeId":"t-1"})"), "null");
  EXPECT_FALSE(fs::exists(one));
  EXPECT_EQ(lib.d.call("delete_clip", R"({"tradeId":"../t-2"})"),
            "error: delete_clip: trade_id must not contain path separators: ../t-2");
  EXPECT_EQ(lib.d.call("delete_clips", R"({"tradeIds":["t-2","a/b","/abs"]})"),
            R"({"deleted":1,"failed":2})");
  EXPECT_FALSE(fs::exists(two));
  EXPECT_TRUE(fs::exists(outside));  // a stored path outside the clips folder is never removed
  auto left = store::list_trades(*lib.d.core.store, {}, store::SortKey::Time, store::SortDir::Desc);
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
}
