#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <limits>
#include <thread>

#include "engine_support.hpp"
#include "orchestrator/support.hpp"
#include "qz_core/label.hpp"
#include "qz_core/notify.hpp"
#include "qz_core/orchestrator/orchestrator.hpp"
#include "qz_core/recovery/recovery.hpp"
#include "store/db.hpp"
#include "velto_log/log.hpp"

using namespace qz_core;
using namespace qz_core::orchestrator;
using namespace engine_support;
using velto_log::Level;
using velto_testing::ScopedEnv;

namespace {

const std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
const std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

// A monotonic clock that moves only by the footage wait's own sleeps.
struct FakeClock {
  std::chrono::steady_clock::time_point t{std::chrono::seconds(1000)};
  std::vector<std::chrono::nanoseconds> sleeps;

  WaitClock clock() {
    return WaitClock{[this] { return t; },
                     [this](std::chrono::nanoseconds d) {
                       sleeps.push_back(d);
                       t += d;
                     }};
  }
  std::chrono::nanoseconds elapsed() const {
    return t - std::chrono::steady_clock::time_point(std::chrono::seconds(1000));
  }
};

// A view that answers from a script: the n-th call of segments() gets script[min(n, last)].
class ScriptedView final : public FootageView {
 public:
  explicit ScriptedView(std::vector<SourceSegments> script) : script_(std::move(script)) {}
  SourceSegments segments() const override {
    std::size_t n = calls_++;
    return script_.empty() ? SourceSegments{} : script_[std::min(n, script_.size() - 1)];
  }
  std::vector<SessionSource> sources() const override { return {}; }
  std::size_t calls() const { return calls_; }

 private:
  std::vector<SourceSegments> script_;
  mutable std::size_t calls_ = 0;
};

footage::Segment seg(std::uint64_t seq, std::string_view start, std::string_view end) {
  return footage::Segment{seq, "/nowhere.mp4", at(start), at(end)};
}

// A mixdown that bakes the first track and counts its calls.
struct CountingMixdown {
  std::atomic<int> calls{0};
  MixdownFn fn = [this](const std::filesystem::path& first, const std::filesystem::path& second,
                        const std::filesystem::path& out) -> velto_base::Status {
    ++calls;
    EXPECT_TRUE(std::filesystem::exists(first));
    EXPECT_TRUE(std::filesystem::exists(second));
    std::error_code ec;
    std::filesystem::copy_file(first, out, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return velto_base::fail("copy failed");
    return {};
  };
};

settings::Settings desk_settings() {
  settings::Settings s = settings::default_settings();
  for (std::uint64_t i = 1; i <= 3; ++i) {
    settings::SourceAlias a;
    a.id = "alias-" + std::to_string(i);
    a.kind = settings::SavedKind::Monitor;
    a.monitor_index = i;
    a.monitor_path = "randr:DP-" + std::to_string(i);
    a.nickname = i == 1 ? "Desk" : i == 2 ? "Desk!" : "Desk ";  // all three slug to "Desk"
    s.source_aliases.push_back(a);
  }
  return s;
}

// Footage of the test day from 10:00:00 to 10:01:20 for the given sources, in one session.
struct Recording {
  velto_testing::TempDir dir;
  FootageTree tree{dir.path() / "sessions"};
  std::string session = velto_base::uuid_v4();
  std::vector<SessionSource> sources;

  void add(std::string_view id, int segments = 20, std::string_view from = "10:00:00") {
    tree.add(session, id, at(from), segments);
    sources.push_back(tree.source(session, id));
  }
  void add_monitors(int n) {
    for (int i = 1; i <= n; ++i) {
      std::string id = "monitor-" + std::to_string(i);
      add(id);
      tree.meta(session, monitor_meta(id, static_cast<std::uint64_t>(i), "Built-in " + std::to_string(i),
                                      "randr:DP-" + std::to_string(i)));
    }
  }
  std::filesystem::path clips() const { return dir.path() / "clips"; }
};

}  // namespace

// ---- Window, settle time, names --------------------------------------------------------------

TEST(ClipWindow, Table) {
  struct Case {
    const char* name;
    const char* entry;
    const char* exit;
    ClipTiming timing;
    const char* start;
    const char* end;
    bool truncated;
  } cases[] = {
      {"defaults, one minute", "10:00:00", "10:01:00", {}, "09:59:30", "10:01:15", false},
      {"defaults, twenty minutes", "10:00:00", "10:20:00", {}, "09:59:30", "10:09:30", true},
      {"maximum exactly reached", "10:00:00", "10:09:15", {}, "09:59:30", "10:09:30", false},
      {"no leads", "10:00:00", "10:00:10", {0, 0, 600, 4}, "10:00:00", "10:00:10", false},
      {"negative lead-out ends before the exit",
       "10:00:00",
       "10:01:00",
       {30, -20, 600, 4},
       "09:59:30",
       "10:00:40",
       false},
      {"maximum 0", "10:00:00", "10:01:00", {30, 15, 0, 4}, "09:59:30", "09:59:30", true},
      {"fractions kept", "10:00:00.25", "10:00:01.75", {1, 1, 600, 4}, "09:59:59.25", "10:00:02.75", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = trade_window(trade(at(c.entry), at(c.exit)), c.timing);
    ASSERT_TRUE(w) << w.error().chain();
    EXPECT_EQ(*w, (ClipWindow{at(c.start), at(c.end), c.truncated}));
  }

  // Arithmetic out of range fails cleanly.
  for (ClipTiming t :
       {ClipTiming{kI64Max, 15, 600, 4}, ClipTiming{kI64Min, 15, 600, 4}, ClipTiming{30, kI64Max, 600, 4},
        ClipTiming{30, 15, kI64Max, 4}, ClipTiming{400'000'000'000, 15, 600, 4}}) {
    auto w = trade_window(trade(at("10:00:00"), at("10:01:00")), t);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message(), "clip window out of range");
  }

  // A tagged moment is cut over its own range, never truncated.
  Trade moment = trade(at("10:00:00"), at("10:30:00"));
  moment.kind = TradeKind::TaggedMoment;
  EXPECT_EQ(stored_trade_window(moment, {}), (ClipWindow{at("10:00:00"), at("10:30:00"), false}));
  moment.kind = TradeKind::Trade;
  EXPECT_EQ(stored_trade_window(moment, {}), (ClipWindow{at("09:59:30"), at("10:09:30"), true}));
}

TEST(ClipWindow, SettleTime) {
  struct Case {
    ClipTiming timing;
    std::int64_t secs;
  } cases[] = {
      {{}, 25},
      {{30, 0, 600, 4}, 10},
      {{30, -50, 600, 4}, 10},  // lead-out counted from 0
      {{30, 15, 600, 0}, 19},   // segment length at least 1
      {{30, 15, 600, -3}, 19},
      {{30, 15, 600, 10}, 37},
  };
  for (const auto& c : cases)
    EXPECT_EQ(settle_time(c.timing), std::chrono::seconds(c.secs)) << c.secs;
  for (ClipTiming t : {ClipTiming{30, kI64Max, 600, 4}, ClipTiming{30, 15, 600, kI64Max},
                       ClipTiming{30, 10'000'000'000, 600, 4}}) {
    auto s = settle_time(t);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "settle time out of range");
  }
}

TEST(ClipNames, Slugify) {
  struct Case {
    const char* text;
    std::size_t n;
    std::optional<std::string> slug;
  } cases[] = {
      {"Desk", 24, "Desk"},
      {"Left Monitor (2)", 24, "Left-Monitor-2"},
      {"--a--b--", 24, "a-b"},
      {"snake_case_ok", 24, "snake_case_ok"},
      {"!!!", 24, std::nullopt},
      {"", 24, std::nullopt},
      {"   ", 24, std::nullopt},
      {"Caf\u00e9 \u00fcber", 24, "Caf-ber"},  // non-ASCII characters are separators
      {"\u65e5\u672c", 24, std::nullopt},
      {"abcdefghijklmnopqrstuvwx", 24, "abcdefghijklmnopqrstuvwx"},
      {"abcdefghijklmnopqrstuvwxyz", 24, "abcdefghijklmnopqrstuvwx"},
      {"abcdefghijklmnopqrstuvw xyz", 24, "abcdefghijklmnopqrstuvw"},  // cut, then '-' trimmed again
      {"Chart - NinjaTrader 8", 24, "Chart-NinjaTrader-8"},
      {"MiXeD", 3, "MiX"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(label::slugify(c.text, c.n), c.slug) << c.text;
}

TEST(ClipNames, FileSafeIdsAndFolderNamesBack) {
  EXPECT_EQ(file_safe_source_id("window:1234"), "window-1234");
  EXPECT_EQ(file_safe_source_id("monitor-2"), "monitor-2");
  EXPECT_EQ(file_safe_source_id("audio-desktop"), "audio-desktop");
  EXPECT_EQ(file_safe_source_id("a b/\u00e9_"), "a-b--_");  // one '-' per character

  velto_testing::TempDir dir;
  FootageTree tree(dir.path());
  tree.meta("s", window_meta("window:99", "chrome", "Chart"));
  struct Case {
    std::filesystem::path folder;
    const char* name;
    const char* id;
  } cases[] = {
      {tree.folder("s", "window:99"), "window-99", "window:99"},  // from source.json
      {dir.path() / "s" / "window-123", "window-123", "window:123"},
      {dir.path() / "s" / "window-", "window-", "window-"},
      {dir.path() / "s" / "window-12a", "window-12a", "window-12a"},
      {dir.path() / "s" / "monitor-1", "monitor-1", "monitor-1"},
      {dir.path() / "s" / "audio-mic", "audio-mic", "audio-mic"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(source_id_of_folder(c.folder, c.name), c.id) << c.name;

  // A source.json whose id was not what the folder was named after is not trusted.
  tree.meta("s", window_meta("window:5", "x", "y"));
  std::filesystem::rename(tree.folder("s", "window:5"), dir.path() / "s" / "window-6");
  EXPECT_EQ(source_id_of_folder(dir.path() / "s" / "window-6", "window-6"), "window:6");
}

// ---- Waiting for footage ------------------------------------------------------------------

TEST(FootageWaitTest, EndsWhenASegmentReachesTheEnd) {
  const Instant end = at("10:01:15");
  struct Case {
    const char* name;
    std::vector<SourceSegments> script;
    bool reached;
    std::size_t sleeps;
    std::size_t segments;
  } cases[] = {
      {"already there, exactly at the end", {{{"monitor-1", {seg(1, "10:01:11", "10:01:15")}}}}, true, 0, 1},
      {"arrives on the third read",
       {{{"monitor-1", {seg(1, "10:01:07", "10:01:11")}}},
        {{"monitor-1", {seg(1, "10:01:07", "10:01:11")}}},
        {{"other", {seg(9, "10:00:00", "10:05:00")}}, {"monitor-1", {seg(2, "10:01:11", "10:01:15.5")}}}},
       true,
       2,
       1},
      {"never reaches: gives up after the settle time",
       {{{"monitor-1", {seg(1, "10:01:07", "10:01:14.999")}}}},
       false,
       125,
       1},
      {"another source's footage does not count",
       {{{"monitor-2", {seg(1, "10:01:07", "10:02:00")}}}},
       false,
       125,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedView view(c.script);
    FakeClock clock;
    FootageWait w = wait_for_footage(view, "monitor-1", end, std::chrono::seconds(25), clock.clock());
    EXPECT_EQ(w.reached, c.reached);
    EXPECT_EQ(w.segments.size(), c.segments);
    EXPECT_EQ(clock.sleeps.size(), c.sleeps);
    for (auto d : clock.sleeps)
      EXPECT_EQ(d, std::chrono::milliseconds(200));
    EXPECT_EQ(view.calls(), c.sleeps + 1);
  }
}

TEST(FootageWaitTest, SourcesAreWaitedForOneAfterAnother) {
  ScopedEnv tz("TZ", "UTC");
  Journal journal;
  Recording rec;
  rec.add("monitor-1", 5);  // 10:00:00 - 10:00:20, well short of the window end
  rec.add("monitor-2", 5);
  rec.add("audio-desktop", 5);
  SnapshotView view(rec.sources);
  FakeClock clock;

  Trade t = trade(at("10:00:05"), at("10:00:10"));
  auto rows = process_trade(t, view, ClipTiming{}, rec.clips(), journal.store, clock.clock());
  ASSERT_TRUE(rows) << rows.error().chain();
  // Each source waits its own 25 s, in turn.
  EXPECT_EQ(clock.elapsed(), std::chrono::seconds(75));
  ASSERT_EQ(rows->size(), 3u);
  for (const auto& r : *rows)
    EXPECT_TRUE(r.partial) << r.source_id;
  EXPECT_EQ(journal.clip_status(t.id), "ready");
}

// ---- The whole job on real footage --------------------------------------------------------

TEST(ClipJob, CutsOneClipPerSourceAndBakesTheSound) {
  ScopedEnv tz("TZ", "UTC");
  CountingMixdown mixdown;
  detail::ScopedMixdownOverride use(&mixdown.fn);
  Journal journal;
  journal.settings(desk_settings());
  Recording rec;
  rec.add_monitors(3);
  rec.add("window:77");  // no source.json
  rec.add("audio-desktop");
  rec.add("audio-mic");
  SnapshotView view(rec.sources);
  auto statuses = notify::subscribe_clip_status();

  Trade t = trade(at("10:00:40"), at("10:01:00"));
  FakeClock clock;
  auto rows = process_trade(t, view, ClipTiming{}, rec.clips(), journal.store, clock.clock());
  ASSERT_TRUE(rows) << rows.error().chain();
  EXPECT_TRUE(clock.sleeps.empty());  // the footage already covers the window end

  const std::filesystem::path folder = rec.clips() / label::clip_stem(t);
  EXPECT_EQ(files_in(folder),
            (std::vector<std::string>{"Desk-2.mp4", "Desk-3.mp4", "Desk.mp4", "audio-desktop.m4a",
                                      "audio-mic.m4a", "window-77.mp4"}));
  EXPECT_EQ(journal.clip_status(t.id), "ready");
  EXPECT_EQ(statuses.try_recv(), (notify::ClipStatusEvent{t.id, "ready"}));
  EXPECT_EQ(mixdown.calls.load(), 4);  // both tracks, once per video clip

  auto stored = journal.clips(t.id);
  ASSERT_EQ(stored.size(), 6u);
  const std::string label = label::trade_label(t);
  struct Want {
    const char* source_id;
    const char* file;
    std::optional<std::string> source_label;
  } want[] = {
      {"audio-desktop", "audio-desktop.m4a", std::nullopt},
      {"audio-mic", "audio-mic.m4a", std::nullopt},
      {"monitor-1", "Desk.mp4", "Desk"},
      {"monitor-2", "Desk-2.mp4", "Desk!"},
      {"monitor-3", "Desk-3.mp4", "Desk "},
      {"window:77", "window-77.mp4", std::nullopt},
  };
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const auto& r = stored[i];
    SCOPED_TRACE(r.source_id);
    EXPECT_EQ(r.source_id, want[i].source_id);
    EXPECT_EQ(r.path, (folder / want[i].file).string());
    EXPECT_EQ(r.source_label, want[i].source_label);
    EXPECT_EQ(r.process_name, std::nullopt);
    EXPECT_EQ(r.start_ts, "2026-03-14T10:00:10+00:00");  // the window, not the clip's extent
    EXPECT_EQ(r.end_ts, "2026-03-14T10:01:15+00:00");
    EXPECT_EQ(r.label, label);
    EXPECT_EQ(r.kind, "trade");
    EXPECT_FALSE(r.partial);
    EXPECT_FALSE(r.truncated);
    ASSERT_TRUE(r.footage_start_ts);
    auto footage_start = velto_time::parse_rfc3339(*r.footage_start_ts)->utc;
    if (r.source_id.starts_with("audio-")) {
      // The first copied AAC frame: the one that holds the window start.
      EXPECT_LE(footage_start, at("10:00:10"));
      EXPECT_GT(footage_start, at("10:00:09.97"));
      EXPECT_EQ(stream_kinds(r.path), (std::vector<std::string>{"audio"}));
    } else {
      EXPECT_EQ(footage_start, at("10:00:08"));  // the segment that holds the window start
      EXPECT_EQ(stream_kinds(r.path), (std::vector<std::string>{"video", "audio"}));
    }
  }

  // A second run of the same job rewrites the same files and replaces the rows.
  auto again = process_trade(t, view, ClipTiming{}, rec.clips(), journal.store, clock.clock());
  ASSERT_TRUE(again);
  EXPECT_EQ(files_in(folder),
            (std::vector<std::string>{"Desk-2.mp4", "Desk-3.mp4", "Desk.mp4", "audio-desktop.m4a",
                                      "audio-mic.m4a", "window-77.mp4"}));
  auto restored = journal.clips(t.id);
  ASSERT_EQ(restored.size(), 6u);
  for (std::size_t i = 0; i < restored.size(); ++i)
    EXPECT_EQ(restored[i].path, stored[i].path);
}

TEST(ClipJob, SoundWithoutAMixdownAndWithAMutedTrack) {
  ScopedEnv tz("TZ", "UTC");
  struct Case {
    const char* name;
    bool have_mixdown;
    bool mic_muted;
    bool desktop_muted;
    int warnings;  // "no mixdown registered" lines
    int mixdowns;
    bool baked;
  } cases[] = {
      {"both tracks, no mixdown", false, false, false, 2, 0, true},
      {"microphone muted", true, true, false, 0, 0, true},
      {"both muted", true, true, true, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings::Settings s = settings::default_settings();
    s.audio_mic_muted = c.mic_muted;
    s.audio_desktop_muted = c.desktop_muted;
    CountingMixdown mixdown;
    detail::ScopedMixdownOverride use(c.have_mixdown ? &mixdown.fn : nullptr);
    Journal journal;
    journal.settings(s);
    Recording rec;
    rec.add("monitor-1");
    rec.add("monitor-2");
    rec.add("audio-desktop");
    rec.add("audio-mic");
    SnapshotView view(rec.sources);

    velto_log::testing::Capture cap;
    Trade t = trade(at("10:00:40"), at("10:01:00"));
    auto rows = process_trade(t, view, ClipTiming{}, rec.clips(), journal.store);
    ASSERT_TRUE(rows) << rows.error().chain();
    ASSERT_EQ(rows->size(), 4u);  // a muted track still gets its own clip
    EXPECT_EQ(cap.messages(Level::Warn, "qz_core::orchestrator").size(),
              static_cast<std::size_t>(c.warnings));
    if (c.warnings > 0) {
      EXPECT_TRUE(
          cap.contains(Level::Warn, "export audio: no mixdown registered; baking only the first track"));
    }
    EXPECT_EQ(mixdown.calls.load(), c.mixdowns);
    for (const auto& r : *rows) {
      if (r.source_id.starts_with("audio-")) continue;
      EXPECT_EQ(stream_kinds(r.path).size(), c.baked ? 2u : 1u) << r.source_id;
    }
    for (const auto& f : files_in(rows->front().path.parent_path()))
      EXPECT_FALSE(f.starts_with(".mux-") || f.ends_with(".tmp")) << f;
  }
}

TEST(ClipJob, ASoundThatCannotBeAddedLeavesTheClipVideoOnly) {
  ScopedEnv tz("TZ", "UTC");
  // A mixdown that reports success over a file that holds no sound.
  MixdownFn broken = [](const std::filesystem::path&, const std::filesystem::path&,
                        const std::filesystem::path& out) -> velto_base::Status {
    velto_testing::write_file(out, "not an mp4");
    return {};
  };
  detail::ScopedMixdownOverride use(&broken);
  Journal journal;
  Recording rec;
  rec.add("monitor-1");
  rec.add("audio-desktop");
  rec.add("audio-mic");
  SnapshotView view(rec.sources);
  velto_log::testing::Capture cap;
  Trade t = trade(at("10:00:40"), at("10:01:00"));
  auto rows = process_trade(t, view, ClipTiming{}, rec.clips(), journal.store);
  ASSERT_TRUE(rows) << rows.error().chain();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ(journal.clip_status(t.id), "ready");
  const auto video =
      std::find_if(rows->begin(), rows->end(), [](const ClipRow& r) { return r.source_id == "monitor-1"; });
  ASSERT_NE(video, rows->end());
  EXPECT_EQ(stream_kinds(video->path), (std::vector<std::string>{"video"}));
  EXPECT_EQ(cap.messages(Level::Warn, "qz_core::orchestrator").size(), 1u);
  for (const auto& f : files_in(video->path.parent_path()))
    EXPECT_FALSE(f.starts_with(".mux-") || f.ends_with(".tmp")) << f;
}

TEST(ClipJob, OnlySoundRecorded) {
  ScopedEnv tz("TZ", "UTC");
  CountingMixdown mixdown;
  detail::ScopedMixdownOverride use(&mixdown.fn);
  Journal journal;
  Recording rec;
  rec.add("audio-desktop");
  rec.add("audio-mic");
  SnapshotView view(rec.sources);
  Trade t = trade(at("10:00:40"), at("10:01:00"));
  auto rows = process_trade(t, view, ClipTiming{}, rec.clips(), journal.store);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 2u);
  EXPECT_EQ(mixdown.calls.load(), 0);
  EXPECT_EQ(journal.clip_status(t.id), "ready");
  EXPECT_EQ(files_in(rec.clips() / label::clip_stem(t)),
            (std::vector<std::string>{"audio-desktop.m4a", "audio-mic.m4a"}));
}

TEST(ClipJob, NoFootageInTheWindow) {
  ScopedEnv tz("TZ", "UTC");
  Journal journal;
  Recording rec;
  rec.add("monitor-1", 2, "09:00:00");  // an hour earlier
  auto statuses = notify::subscribe_clip_status();

  struct Case {
    const char* name;
    std::unique_ptr<FootageView> view;
  };
  std::vector<Case> cases;
  cases.push_back({"footage elsewhere in time", std::make_unique<SnapshotView>(rec.sources)});
  cases.push_back({"nothing recorded at all", std::make_unique<SnapshotView>(std::vector<SessionSource>{})});
  cases.push_back({"an index that cannot be read", std::make_unique<SnapshotView>(std::vector<SessionSource>{
                                                       {"monitor-9", rec.dir / "none.jsonl"}})});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Trade t = trade(at("10:00:40"), at("10:01:00"));
    FakeClock clock;
    auto rows = process_trade(t, *c.view, ClipTiming{}, rec.clips(), journal.store, clock.clock());
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows->empty());
    EXPECT_EQ(journal.clip_status(t.id), "no_footage");
    EXPECT_EQ(statuses.try_recv(), (notify::ClipStatusEvent{t.id, "no_footage"}));
  }
}

TEST(ClipJob, TruncatedWindowMarksEveryRow) {
  ScopedEnv tz("TZ", "UTC");
  Journal journal;
  Recording rec;
  rec.add("monitor-1", 160);  // 10:00:00 - 10:10:40
  rec.add("audio-desktop", 160);
  SnapshotView view(rec.sources);
  Trade t = trade(at("10:00:30"), at("10:20:00"));
  FakeClock clock;
  auto rows = process_trade(t, view, ClipTiming{}, rec.clips(), journal.store, clock.clock());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  for (const auto& r : journal.clips(t.id)) {
    EXPECT_TRUE(r.truncated);
    EXPECT_FALSE(r.partial);  // the footage reaches the truncated end
    EXPECT_EQ(r.start_ts, "2026-03-14T10:00:00+00:00");
    EXPECT_EQ(r.end_ts, "2026-03-14T10:10:00+00:00");
  }
}

TEST(ClipJob, Failures) {
  ScopedEnv tz("TZ", "UTC");
  auto statuses = notify::subscribe_clip_status();

  {
    SCOPED_TRACE("clip rows that cannot be stored fail the job, and none of them is kept");
    Journal journal;
    Recording rec;
    rec.add("monitor-1");
    rec.add("monitor-2");
    SnapshotView view(rec.sources);
    // The second row fails: the first must not stay behind it.
    journal.exec(
        "CREATE TRIGGER no_second_clip BEFORE INSERT ON clips WHEN NEW.source_id = 'monitor-2'"
        " BEGIN SELECT RAISE(ABORT, 'disk trouble'); END");
    Trade t = trade(at("10:00:40"), at("10:01:00"));
    auto rows = process_trade(t, view, ClipTiming{}, rec.clips(), journal.store);
    ASSERT_TRUE(rows);
    EXPECT_EQ(journal.clip_status(t.id), "failed");
    EXPECT_TRUE(journal.clips(t.id).empty());
    EXPECT_EQ(statuses.try_recv(), (notify::ClipStatusEvent{t.id, "failed"}));
  }
  {
    SCOPED_TRACE("a 'ready' that cannot be written takes the rows with it");
    Journal journal;
    Recording rec;
    rec.add("monitor-1");
    SnapshotView view(rec.sources);
    journal.exec(
        "CREATE TRIGGER no_ready BEFORE UPDATE OF clip_status ON trades WHEN NEW.clip_status = 'ready'"
        " BEGIN SELECT RAISE(ABORT, 'disk trouble'); END");
    Trade t = trade(at("10:00:40"), at("10:01:00"));
    auto rows = process_trade(t, view, ClipTiming{}, rec.clips(), journal.store);
    ASSERT_TRUE(rows);
    EXPECT_EQ(journal.clip_status(t.id), "failed");
    EXPECT_TRUE(journal.clips(t.id).empty());
    EXPECT_EQ(statuses.try_recv(), (notify::ClipStatusEvent{t.id, "failed"}));
  }
  {
    SCOPED_TRACE("a trade that cannot be stored ends the job before anything else");
    Journal journal;
    journal.exec("DROP TABLE trades");
    Trade t = trade(at("10:00:40"), at("10:01:00"));
    SnapshotView view({});
    auto rows = process_trade(t, view, ClipTiming{}, "/nonexistent", journal.store);
    ASSERT_FALSE(rows);
    EXPECT_EQ(statuses.try_recv().error().kind, velto_base::RecvError::Kind::Empty);  // nothing announced
  }
  {
    SCOPED_TRACE("a window out of range fails the job in order");
    Journal journal;
    Trade t = trade(at("10:00:40"), at("10:01:00"));
    SnapshotView view({});
    auto rows = process_trade(t, view, ClipTiming{kI64Max, 15, 600, 4}, "/nonexistent", journal.store);
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().message(), "clip window out of range");
    EXPECT_EQ(journal.clip_status(t.id), "failed");
    EXPECT_EQ(statuses.try_recv(), (notify::ClipStatusEvent{t.id, "failed"}));
  }
  {
    SCOPED_TRACE("a clip folder that cannot be made");
    Journal journal;
    Recording rec;
    rec.add("monitor-1");
    SnapshotView view(rec.sources);
    velto_testing::write_file(rec.clips(), "a file where the folder should be");
    Trade t = trade(at("10:00:40"), at("10:01:00"));
    auto rows = process_trade(t, view, ClipTiming{}, rec.clips(), journal.store);
    ASSERT_FALSE(rows);
    EXPECT_TRUE(rows.error().message().starts_with("create clip folder ")) << rows.error().chain();
    EXPECT_EQ(journal.clip_status(t.id), "failed");
    EXPECT_EQ(statuses.try_recv(), (notify::ClipStatusEvent{t.id, "failed"}));
  }
  {
    SCOPED_TRACE("a final status that cannot be written is still announced");
    Journal journal;
    Trade t = trade(at("10:00:40"), at("10:01:00"));
    velto_log::testing::Capture cap;
    journal.exec("DROP TABLE trades");
    finish_clip_status(journal.store, t.id, std::vector<ClipRow>{});
    EXPECT_EQ(statuses.try_recv(), (notify::ClipStatusEvent{t.id, "failed"}));
    auto warns = cap.messages(Level::Warn, "qz_core::orchestrator");
    ASSERT_EQ(warns.size(), 2u);
    EXPECT_TRUE(warns[0].starts_with("failed to set clip_status=no_footage for " + t.id + ": ")) << warns[0];
    EXPECT_TRUE(warns[1].starts_with("failed to set clip_status=failed for " + t.id + ": ")) << warns[1];
  }
}

TEST(ClipJob, StorePendingBeforeTheJob) {
  Journal journal;
  Trade t = trade(at("10:00:40"), at("10:01:00"));
  ASSERT_TRUE(store_pending(journal.store, t));
  EXPECT_EQ(journal.clip_status(t.id), "pending");
  ASSERT_TRUE(store_pending(journal.store, t));  // twice is harmless
  EXPECT_EQ(journal.clip_status(t.id), "pending");

  // The row and its mark go together: the row is written with its mark or not at all, so a mark
  // that cannot be written leaves no 'ready' trade.
  Trade other = trade(at("10:02:40"), at("10:03:00"));
  journal.exec(
      "CREATE TRIGGER no_mark BEFORE INSERT ON trades WHEN NEW.clip_status = 'pending'"
      " BEGIN SELECT RAISE(ABORT, 'disk trouble'); END");
  EXPECT_FALSE(store_pending(journal.store, other));
  EXPECT_EQ(journal.clip_status(other.id), std::nullopt);
}

TEST(ClipJob, SourcesResolveFromSourceJsonAndAliases) {
  velto_testing::TempDir dir;
  FootageTree tree(dir.path());
  Journal journal;
  tree.meta("s", monitor_meta("monitor-1", 1, "DELL U2720Q", "randr:DP-1"));
  tree.meta("s", window_meta("window:5", "NinjaTrader.exe", "Chart - ES 06-26"));
  tree.meta("s", monitor_meta("monitor-2", 2, "  ", "randr:DP-2"));  // blank own name
  std::vector<SessionSource> sources = {tree.source("s", "monitor-1"),
                                        tree.source("s", "window:5"),
                                        tree.source("s", "monitor-2"),
                                        tree.source("s", "monitor-3"),
                                        {"bare", "index.jsonl"}};

  ResolvedMap without = resolve_sources(sources, journal.store);  // no settings row: no aliases
  EXPECT_EQ(without, (ResolvedMap{{"monitor-1", {"DELL U2720Q", std::nullopt}},
                                  {"window:5", {"Chart - ES 06-26", "NinjaTrader.exe"}},
                                  {"monitor-2", {"monitor-2", std::nullopt}}}));

  journal.settings(desk_settings());
  ResolvedMap with = resolve_sources(sources, journal.store);
  EXPECT_EQ(with.at("monitor-1").label, "Desk");
  EXPECT_EQ(with.at("monitor-2").label, "Desk!");
  EXPECT_EQ(with.at("window:5").label, "Chart - ES 06-26");

  // Settings that cannot be read: no aliases, labels fall back.
  journal.store.with_lock(
      [](store::Connection& c) { ASSERT_TRUE(store::write_settings_json(c, "{\"lead_in")); });
  EXPECT_EQ(resolve_sources(sources, journal.store), without);
}

// ---- Retro clips -------------------------------------------------------------------------

TEST(RetroClip, RangeInsideOneRecording) {
  ScopedEnv tz("TZ", "UTC");
  Journal journal;
  Recording rec;
  rec.add("monitor-1");
  rec.add("window:77");
  rec.tree.meta(rec.session, window_meta("window:77", "chrome", "Chart"));
  rec.add("audio-desktop");
  // The command passes the folder names the footage scan found.
  std::vector<SessionSource> chosen = {rec.tree.source(rec.session, "monitor-1"),
                                       {"window-77", rec.tree.index(rec.session, "window:77")},
                                       rec.tree.source(rec.session, "audio-desktop")};
  auto statuses = notify::subscribe_clip_status();

  auto rows =
      retro_clip(at("10:00:20.5"), at("10:00:50"), chosen, "the breakout", rec.clips(), journal.store);
  ASSERT_TRUE(rows) << rows.error().chain();
  ASSERT_EQ(rows->size(), 3u);
  const std::string id = rows->front().trade_id;
  // "tag-" + the start in milliseconds + "-" + a version-4 UUID
  ASSERT_TRUE(id.starts_with("tag-1773482420500-")) << id;
  EXPECT_TRUE(velto_base::is_uuid_v4(id.substr(18))) << id;
  EXPECT_EQ(journal.clip_status(id), "ready");
  EXPECT_EQ(statuses.try_recv(), (notify::ClipStatusEvent{id, "ready"}));
  EXPECT_EQ(journal.trade_row(id), (std::vector<std::optional<std::string>>{
                                       "TAG", "TAG", "tagged_moment", "long", "2026-03-14T10:00:20.500+00:00",
                                       "2026-03-14T10:00:50+00:00", "the breakout", "0"}));

  auto stored = journal.clips(id);
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0].source_id, "audio-desktop");
  EXPECT_EQ(stored[1].source_id, "monitor-1");
  EXPECT_EQ(stored[2].source_id, "window:77");  // the folder name mapped back
  EXPECT_EQ(stored[2].source_label, "Chart");
  EXPECT_EQ(stored[2].process_name, "chrome");
  for (const auto& r : stored) {
    EXPECT_EQ(r.label, "TAG | tagged | 10:00:20");
    EXPECT_EQ(r.kind, "tagged_moment");
    EXPECT_FALSE(r.partial) << r.source_id;
    EXPECT_FALSE(r.truncated);
    EXPECT_EQ(r.start_ts, "2026-03-14T10:00:20.500+00:00");
    EXPECT_EQ(r.end_ts, "2026-03-14T10:00:50+00:00");
  }
  EXPECT_TRUE(std::filesystem::path(stored[1].path)
                  .parent_path()
                  .filename()
                  .string()
                  .ends_with(id.substr(id.size() - 8)));

  // A second moment in the same millisecond is a different moment.
  auto other = retro_clip(at("10:00:20.5"), at("10:00:50"), chosen, std::nullopt, rec.clips(), journal.store);
  ASSERT_TRUE(other);
  ASSERT_FALSE(other->empty());
  EXPECT_NE(other->front().trade_id, id);
}

TEST(RetroClip, PartialEndsUnreadableIndexesAndNoFootage) {
  ScopedEnv tz("TZ", "UTC");
  Journal journal;
  Recording rec;
  rec.add("monitor-1", 5, "10:00:10");   // 10:00:10 - 10:00:30
  rec.add("monitor-2", 5, "10:00:00");   // 10:00:00 - 10:00:20
  rec.add("monitor-3", 10, "10:00:00");  // covers the whole range
  velto_testing::write_file(rec.tree.index(rec.session, "monitor-4"), "");
  std::filesystem::remove(rec.tree.index(rec.session, "monitor-4"));
  std::filesystem::create_directories(rec.tree.index(rec.session, "monitor-4"));  // unreadable as a file

  struct Case {
    const char* name;
    const char* start;
    const char* end;
    std::vector<std::string> sources;
    std::map<std::string, bool> partial;  // per row made
    const char* status;
  } cases[] = {
      {"begins before the first segment",
       "10:00:05",
       "10:00:25",
       {"monitor-1", "monitor-3"},
       {{"monitor-1", true}, {"monitor-3", false}},
       "ready"},
      {"ends after the last segment", "10:00:05", "10:00:25", {"monitor-2"}, {{"monitor-2", true}}, "ready"},
      {"exactly the footage's own ends",
       "10:00:10",
       "10:00:30",
       {"monitor-1"},
       {{"monitor-1", false}},
       "ready"},
      {"an unreadable index is skipped",
       "10:00:05",
       "10:00:25",
       {"monitor-4", "monitor-3"},
       {{"monitor-3", false}},
       "ready"},
      {"no chosen source has footage then",
       "11:00:00",
       "11:00:30",
       {"monitor-1", "monitor-2"},
       {},
       "no_footage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SessionSource> chosen;
    for (const auto& id : c.sources)
      chosen.push_back(rec.tree.source(rec.session, id));
    velto_log::testing::Capture cap;
    auto rows = retro_clip(at(c.start), at(c.end), chosen, std::nullopt, rec.clips(), journal.store);
    ASSERT_TRUE(rows) << rows.error().chain();
    std::map<std::string, bool> partial;
    for (const auto& r : *rows)
      partial[r.source_id] = r.partial;
    EXPECT_EQ(partial, c.partial);
    if (!rows->empty()) {
      EXPECT_EQ(journal.clip_status(rows->front().trade_id), c.status);
    }
    auto warns = cap.messages(Level::Warn, "qz_core::orchestrator");
    if (std::find(c.sources.begin(), c.sources.end(), "monitor-4") != c.sources.end()) {
      ASSERT_EQ(warns.size(), 1u);
      EXPECT_TRUE(warns[0].starts_with("retro: skipping unreadable index " +
                                       rec.tree.index(rec.session, "monitor-4").string() + ": "))
          << warns[0];
    } else {
      EXPECT_TRUE(warns.empty());
    }
  }
}

TEST(RetroClip, NoFootageStoresTheMomentAsNoFootage) {
  ScopedEnv tz("TZ", "UTC");
  Journal journal;
  auto statuses = notify::subscribe_clip_status();
  auto rows = retro_clip(at("10:00:00"), at("10:00:30"), {}, "nothing", "/nonexistent-clips", journal.store);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
  auto event = statuses.try_recv();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->status, "no_footage");
  EXPECT_EQ(journal.clip_status(event->trade_id), "no_footage");
  EXPECT_EQ(journal.trade_row(event->trade_id).at(2), "tagged_moment");
}

// ---- The pool ---------------------------------------------------------------------------

TEST(ClipJobPoolTest, RunsJobsSideBySideAndQueuesBeyondTheCap) {
  ClipJobPool pool(2);
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::atomic<int> started{0}, finished{0};
  for (int i = 0; i < 5; ++i) {
    pool.submit([&, open] {
      ++started;
      open.wait();
      ++finished;
    });
  }
  while (started.load() < 2)
    std::this_thread::yield();
  EXPECT_EQ(pool.workers(), 2u);
  EXPECT_EQ(pool.queued(), 3u);
  EXPECT_EQ(started.load(), 2);
  gate.set_value();
  while (finished.load() < 5)
    std::this_thread::yield();
  EXPECT_EQ(pool.workers(), 2u);
}

TEST(ClipJobPoolTest, AThrowingJobEndsAloneAndQueuedJobsAreDroppedAtTheEnd) {
  auto hook = velto_base::take_panic_hook();
  std::atomic<int> panics{0};
  velto_base::set_panic_hook([&](const velto_base::PanicInfo&) { ++panics; });
  std::atomic<int> ran{0};
  auto held = std::make_shared<int>(0);
  recovery::InflightHandle counter = recovery::make_inflight_counter();
  {
    ClipJobPool pool(1);
    pool.submit([] { throw std::runtime_error("bug"); });
    pool.submit([&] { ++ran; });
    while (ran.load() < 1)
      std::this_thread::yield();
    EXPECT_EQ(panics.load(), 1);

    std::promise<void> gate;
    pool.submit([f = gate.get_future().share()] { f.wait(); });
    pool.submit([held] {});  // stays queued behind the blocked one
    EXPECT_EQ(held.use_count(), 2);
    pool.submit([guard = recovery::inflight_enter(counter)] {});  // move-only
    EXPECT_EQ(recovery::inflight_count(*counter), 1u);
    std::thread opener([&] {
      while (pool.queued() != 2)
        std::this_thread::yield();
      gate.set_value();
    });
    opener.join();
  }
  velto_base::set_panic_hook(std::move(hook));
  EXPECT_EQ(held.use_count(), 1);  // run or dropped, what it held is given back
  EXPECT_EQ(recovery::inflight_count(*counter), 0u);
}
