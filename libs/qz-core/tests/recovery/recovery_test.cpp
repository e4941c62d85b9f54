#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "engine_support.hpp"
#include "qz_core/label.hpp"
#include "qz_core/notify.hpp"
#include "qz_core/recovery/recovery.hpp"
#include "velto_log/log.hpp"

using namespace qz_core::recovery;
using namespace std::chrono_literals;
using namespace engine_support;
using qz_core::Trade;
using qz_core::TradeKind;
using velto_log::Level;
using velto_testing::ScopedEnv;

namespace {

// A monotonic clock that moves only when the test says so; moving it wakes the counter's waiters.
struct TestClock {
  std::atomic<std::int64_t> ns{1'000'000'000};
  std::atomic<int> reads{0};
  InflightCounter* counter = nullptr;

  SteadyNow fn() {
    return [this] {
      ++reads;
      return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns.load()));
    };
  }
  // Waits until the clock has been read `n` times in all: a waiter that has read it for its
  // deadline and once more under the lock is asleep, or about to be, and cannot miss a wake-up.
  void await_reads(int n) {
    while (reads.load() < n)
      std::this_thread::yield();
  }
  void advance(std::chrono::nanoseconds d) {
    ns += d.count();
    if (counter) counter->wake_waiters();
  }
};

}  // namespace

TEST(Inflight, GuardsCountInAndOutAndNeverWrap) {
  InflightHandle c = make_inflight_counter();
  EXPECT_EQ(inflight_count(*c), 0u);
  {
    InflightGuard a = inflight_enter(c);
    InflightGuard b = inflight_enter(c);
    EXPECT_EQ(inflight_count(*c), 2u);
    InflightGuard moved = std::move(a);  // a share moves, it is not doubled
    EXPECT_FALSE(a.held());
    EXPECT_EQ(inflight_count(*c), 2u);
    b.release();
    b.release();  // once only
    EXPECT_EQ(inflight_count(*c), 1u);
  }
  EXPECT_EQ(inflight_count(*c), 0u);
  inflight_leave(*c);  // past 0 stays 0
  EXPECT_EQ(inflight_count(*c), 0u);

  // The counter outlives the handle that made it while a guard holds it.
  InflightGuard last;
  {
    InflightHandle temp = make_inflight_counter();
    last = inflight_enter(temp);
  }
  EXPECT_TRUE(last.held());
  last.release();
}

TEST(Inflight, GuardIsReleasedWhenItsHolderUnwinds) {
  InflightHandle c = make_inflight_counter();
  try {
    InflightGuard g = inflight_enter(c);
    throw std::runtime_error("job failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(inflight_count(*c), 0u);
}

TEST(Inflight, DrainWaitAnswersAtOnceWhenItCan) {
  TestClock clock;
  InflightHandle c = make_inflight_counter(clock.fn());
  EXPECT_TRUE(wait_inflight_drained(*c, 0s));  // count 0
  EXPECT_TRUE(wait_inflight_drained(*c, 10s));
  InflightGuard g = inflight_enter(c);
  EXPECT_FALSE(wait_inflight_drained(*c, 0s));  // timeout 0, count above 0
  EXPECT_FALSE(wait_inflight_drained(*c, -5s));
}

TEST(Inflight, DrainWaitEndsWhenTheLastGuardGoes) {
  TestClock clock;
  InflightHandle c = make_inflight_counter(clock.fn());
  clock.counter = c.get();
  InflightGuard first = inflight_enter(c), second = inflight_enter(c);

  auto waiter = std::async(std::launch::async, [&] { return wait_inflight_drained(*c, 10s); });
  clock.await_reads(2);
  clock.advance(2s);
  clock.await_reads(3);
  first.release();  // a release that leaves 1: the waiter tests again and sleeps again
  clock.await_reads(4);
  EXPECT_EQ(waiter.wait_for(0s), std::future_status::timeout);
  clock.advance(1s);  // second 3
  second.release();
  EXPECT_TRUE(waiter.get());
}

TEST(Inflight, DrainWaitGivesUpAtItsDeadline) {
  TestClock clock;
  InflightHandle c = make_inflight_counter(clock.fn());
  clock.counter = c.get();
  InflightGuard never = inflight_enter(c);

  auto waiter = std::async(std::launch::async, [&] { return wait_inflight_drained(*c, 10s); });
  clock.await_reads(2);
  clock.advance(9999ms);
  clock.await_reads(3);
  EXPECT_EQ(waiter.wait_for(0s), std::future_status::timeout);  // not before the deadline
  clock.advance(1ms);
  EXPECT_FALSE(waiter.get());
  EXPECT_EQ(inflight_count(*c), 1u);
}

TEST(Inflight, DrainWaitOnTheRealClock) {
  InflightHandle c = make_inflight_counter();
  InflightGuard g = inflight_enter(c);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(wait_inflight_drained(*c, 30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);

  std::thread releaser([&] {
    std::this_thread::sleep_for(10ms);
    g.release();
  });
  EXPECT_TRUE(wait_inflight_drained(*c, std::chrono::nanoseconds::max()));  // no overflow
  releaser.join();
}

TEST(Recovery, IndexPath) {
  EXPECT_EQ(index_path("/data/sessions", "s1", "monitor-1"),
            std::filesystem::path("/data/sessions/s1/monitor-1/index.jsonl"));
}

// ---- The sweep --------------------------------------------------------------------------

namespace {

constexpr const char* kSessionA = "11111111-1111-4111-8111-111111111111";
constexpr const char* kSessionB = "ffffffff-ffff-4fff-bfff-ffffffffffff";

struct Sweep {
  Journal journal;
  velto_testing::TempDir dir;
  FootageTree tree{dir.path() / "sessions"};
  std::filesystem::path clips() const { return dir.path() / "clips"; }

  Trade pending(Trade t) {
    EXPECT_TRUE(qz_core::orchestrator::store_pending(journal.store, t));
    return t;
  }
  Trade pending_moment(Instant from, Instant to) {
    Trade t = trade(from, to, "TAG");
    t.kind = TradeKind::TaggedMoment;
    t.id = "tag-1-" + velto_base::uuid_v4();
    return pending(t);
  }
  velto_base::Result<std::size_t> run(qz_core::orchestrator::ClipTiming timing = {}) {
    return sweep_pending(journal.store, tree.root(), clips(), timing);
  }
};

}  // namespace

TEST(RecoverySweep, NothingPendingDoesNothing) {
  Sweep s;
  // A trade whose job finished is not pending.
  Trade done = s.pending(trade(at("10:00:00"), at("10:00:10")));
  ASSERT_TRUE(qz_core::store::set_clip_status(s.journal.store, done.id, "ready"));
  velto_log::testing::Capture cap;
  EXPECT_EQ(s.run(), 0u);
  EXPECT_TRUE(cap.events().empty());
}

TEST(RecoverySweep, ChoosesTheSessionWithMostFootageInTheWindow) {
  ScopedEnv tz("TZ", "UTC");
  // Overlaps with the moment's window [10:00:00, 10:02:00] per session (whole seconds).
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> a, b;  // spans of monitor-1 in sessions A and B
    const char* chosen;
  } cases[] = {
      {"30 s in A, 50 s in B", {{"10:00:00", "10:00:30"}}, {{"10:01:00", "10:01:50"}}, kSessionB},
      {"50 s in A over two spans, 30 s in B",
       {{"10:00:00", "10:00:20"}, {"10:01:00", "10:01:30"}},
       {{"10:01:30", "10:02:00"}},
       kSessionA},
      {"40 s each: the id last in text order",
       {{"10:00:00", "10:00:40"}},
       {{"10:01:00", "10:01:40"}},
       kSessionB},
      {"10.9 s counts 10, a tie", {{"10:00:00", "10:00:10.9"}}, {{"10:01:00", "10:01:10"}}, kSessionB},
      {"11 s beats 10.9 s", {{"10:00:00", "10:00:11"}}, {{"10:01:00", "10:01:10.9"}}, kSessionA},
      {"footage outside the window counts 0",
       {{"09:59:00", "10:00:20"}},
       {{"10:01:55", "10:03:00"}},
       kSessionA},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sweep s;
    std::uint64_t seq = 1;
    for (auto [from, to] : c.a)
      s.tree.add_span(kSessionA, "monitor-1", seq++, at(from), at(to));
    for (auto [from, to] : c.b)
      s.tree.add_span(kSessionB, "monitor-1", seq++, at(from), at(to));
    Trade t = s.pending_moment(at("10:00:00"), at("10:02:00"));
    ASSERT_EQ(s.run(), 1u);
    auto rows = s.journal.clips(t.id);
    ASSERT_EQ(rows.size(), 1u);
    // The clip starts where the chosen session's first kept segment starts.
    const auto& spans = std::string(c.chosen) == kSessionA ? c.a : c.b;
    EXPECT_EQ(rows[0].footage_start_ts, velto_time::to_rfc3339(at(spans.front().first)));
    EXPECT_TRUE(rows[0].partial);  // one session alone never covers the window here
  }
}

TEST(RecoverySweep, WindowsPartialMarksAndStatuses) {
  ScopedEnv tz("TZ", "UTC");
  Sweep s;
  const std::string session = velto_base::uuid_v4();
  s.tree.add(session, "monitor-1", at("09:59:00"), 200);     // 09:59:00 - 10:12:20, covers everything
  s.tree.add(session, "monitor-2", at("10:00:00"), 10);      // begins after the trade window starts
  s.tree.add(session, "audio-desktop", at("09:59:00"), 30);  // ends at 10:01:00, before its end
  auto statuses = qz_core::notify::subscribe_clip_status();

  // A trade of 20 minutes: 09:59:30 - 10:09:30, truncated. A tagged moment of 30 minutes is cut
  // over exactly its own range, never truncated. A trade with nothing in its window.
  Trade long_trade = s.pending(trade(at("10:00:00"), at("10:20:00")));
  Trade moment = s.pending_moment(at("10:00:04"), at("10:30:04"));
  Trade empty = s.pending(trade(at("12:00:00"), at("12:01:00")));

  velto_log::testing::Capture cap;
  ASSERT_EQ(s.run(), 3u);

  EXPECT_EQ(s.journal.clip_status(long_trade.id), "ready");
  auto rows = s.journal.clips(long_trade.id);
  ASSERT_EQ(rows.size(), 3u);
  std::map<std::string, bool> partial;
  for (const auto& r : rows) {
    partial[r.source_id] = r.partial;
    EXPECT_EQ(r.start_ts, "2026-03-14T09:59:30+00:00");
    EXPECT_EQ(r.end_ts, "2026-03-14T10:09:30+00:00");
    EXPECT_TRUE(r.truncated);
    EXPECT_EQ(r.kind, "trade");
    EXPECT_EQ(r.label, qz_core::label::trade_label(long_trade));
  }
  EXPECT_EQ(partial, (std::map<std::string, bool>{
                         {"audio-desktop", true}, {"monitor-1", false}, {"monitor-2", true}}));

  EXPECT_EQ(s.journal.clip_status(moment.id), "ready");
  for (const auto& r : s.journal.clips(moment.id)) {
    EXPECT_EQ(r.start_ts, "2026-03-14T10:00:04+00:00");
    EXPECT_EQ(r.end_ts, "2026-03-14T10:30:04+00:00");
    EXPECT_FALSE(r.truncated);
    EXPECT_EQ(r.kind, "tagged_moment");
    EXPECT_EQ(r.label, "TAG | tagged | 10:00:04");
    EXPECT_TRUE(r.partial);  // the footage ends at 10:12:20
  }

  EXPECT_EQ(s.journal.clip_status(empty.id), "no_footage");
  EXPECT_TRUE(s.journal.clips(empty.id).empty());

  // One announcement per trade, in entry order; the log lines with their fields.
  for (const Trade* t : {&long_trade, &moment, &empty})
    EXPECT_EQ(statuses.try_recv()->trade_id, t->id);
  auto events = cap.events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].message, "recovery: re-running extraction for trade(s) stuck in clip_status='pending'");
  EXPECT_EQ(events[0].fields.at(0).name, "count");
  EXPECT_EQ(events[0].fields.at(0).value, "3");
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(events[i].level, Level::Info);
    EXPECT_EQ(events[i].target, "qz_core::recovery");
    EXPECT_EQ(events[i].message, "recovery: extraction re-run complete");
  }
  EXPECT_EQ(events[3].fields.at(0).value, empty.id);
  EXPECT_EQ(events[3].fields.at(1).name, "clips");
  EXPECT_EQ(events[3].fields.at(1).value, "0");

  // The sweep runs once: nothing is pending any more.
  EXPECT_EQ(s.run(), 0u);
}

TEST(RecoverySweep, ReCutsAnInterruptedLiveJobInPlace) {
  ScopedEnv tz("TZ", "UTC");
  Sweep s;
  const std::string session = velto_base::uuid_v4();
  s.tree.add(session, "window:77", at("10:00:00"), 30);
  s.tree.meta(session, window_meta("window:77", "chrome", "Chart - ES"));
  s.tree.add(session, "window:78", at("10:00:00"), 30);  // no source.json: the folder name maps back
  s.tree.add(session, "monitor-1", at("10:00:00"), 30);

  // A live job was cut off after its first clip: its row carries the live source id.
  Trade t = s.pending(trade(at("10:00:40"), at("10:01:00")));
  const std::filesystem::path folder = s.clips() / qz_core::label::clip_stem(t);
  qz_core::ClipRow early;
  early.trade_id = t.id;
  early.source_id = "window:77";
  early.path = folder / "Chart-ES.mp4";
  early.start_ts = at("10:00:10");
  early.end_ts = at("10:01:15");
  early.label = "old";
  ASSERT_TRUE(qz_core::store::insert_clip(s.journal.store, early));

  ASSERT_EQ(s.run(), 1u);
  auto rows = s.journal.clips(t.id);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].source_id, "monitor-1");
  EXPECT_EQ(rows[1].source_id, "window:77");
  EXPECT_EQ(rows[1].path, early.path.string());  // same name, row replaced
  EXPECT_EQ(rows[1].label, qz_core::label::trade_label(t));
  EXPECT_EQ(rows[1].process_name, "chrome");
  EXPECT_EQ(rows[2].source_id, "window:78");
  EXPECT_EQ(files_in(folder), (std::vector<std::string>{"Chart-ES.mp4", "monitor-1.mp4", "window-78.mp4"}));
  EXPECT_EQ(stream_kinds(early.path), (std::vector<std::string>{"video"}));
}

TEST(RecoverySweep, RemovesWhatAnInterruptedCutLeftBehind) {
  namespace fs = std::filesystem;
  Sweep s;
  const fs::path folder = s.clips() / "MNQ-20260314-100040-long";
  fs::create_directories(folder / "nested.cut.tmp");  // a folder of that name is not a temporary
  const auto old = fs::file_time_type::clock::now() - 10min;
  for (const char* name : {"Desk.mp4.cut.tmp", "Desk.mux.tmp", ".mux-monitor-1-audio-desktop.m4a",
                           ".mux-monitor-1-mix.m4a", "Desk.mp4", "audio-mic.m4a", "notes.tmp"}) {
    velto_testing::write_file(folder / name, "x");
    fs::last_write_time(folder / name, old);
  }
  velto_testing::write_file(s.dir.path() / "elsewhere.cut.tmp", "x");
  fs::create_symlink(s.dir.path() / "elsewhere.cut.tmp", folder / "link.cut.tmp");
  velto_testing::write_file(folder / "Live.mp4.cut.tmp", "being written by this run");

  EXPECT_EQ(remove_clip_temporaries(s.clips(), fs::file_time_type::clock::now() - 1min), 4u);
  EXPECT_EQ(files_in(folder), (std::vector<std::string>{"Desk.mp4", "Live.mp4.cut.tmp", "audio-mic.m4a",
                                                        "link.cut.tmp", "nested.cut.tmp", "notes.tmp"}));
  EXPECT_TRUE(fs::exists(s.dir.path() / "elsewhere.cut.tmp"));

  // The start-up sweep clears them first, whatever is pending.
  fs::last_write_time(folder / "Live.mp4.cut.tmp", old);
  EXPECT_EQ(s.run(), 0u);
  EXPECT_FALSE(fs::exists(folder / "Live.mp4.cut.tmp"));
  EXPECT_EQ(remove_clip_temporaries(s.dir.path() / "no such folder", fs::file_time_type::clock::now()), 0u);
}

TEST(RecoverySweep, UnreadableFootageAndFailedJobs) {
  ScopedEnv tz("TZ", "UTC");
  {
    SCOPED_TRACE("an unreadable index leaves that source out, the others are cut");
    Sweep s;
    const std::string session = velto_base::uuid_v4();
    s.tree.add(session, "monitor-1", at("10:00:00"), 30);
    s.tree.add(session, "monitor-2", at("10:00:00"), 30);
    std::filesystem::remove(s.tree.index(session, "monitor-2"));
    std::filesystem::create_directory(s.tree.index(session, "monitor-2"));
    Trade t = s.pending(trade(at("10:00:40"), at("10:01:00")));
    velto_log::testing::Capture cap;
    ASSERT_EQ(s.run(), 1u);
    auto rows = s.journal.clips(t.id);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].source_id, "monitor-1");
    EXPECT_EQ(cap.messages(Level::Warn).size(), 1u);
  }
  {
    SCOPED_TRACE("a sessions root that cannot be listed: one warning per trade, no_footage");
    Sweep s;
    velto_testing::write_file(s.tree.root(), "not a folder");
    Trade a = s.pending(trade(at("10:00:40"), at("10:01:00")));
    Trade b = s.pending(trade(at("11:00:40"), at("11:01:00")));
    velto_log::testing::Capture cap;
    ASSERT_EQ(s.run(), 2u);
    EXPECT_EQ(s.journal.clip_status(a.id), "no_footage");
    EXPECT_EQ(s.journal.clip_status(b.id), "no_footage");
    auto warns = cap.messages(Level::Warn, "qz_core::recovery");
    ASSERT_EQ(warns.size(), 2u);
    for (const auto& w : warns)
      EXPECT_TRUE(w.starts_with("recovery: footage scan failed under " + s.tree.root().string() +
                                ": read sessions_root"))
          << w;
  }
  {
    SCOPED_TRACE("a job that fails ends 'failed', is counted, and the sweep goes on");
    Sweep s;
    const std::string session = velto_base::uuid_v4();
    s.tree.add(session, "monitor-1", at("10:00:00"), 30);
    Trade bad = s.pending(trade(at("10:00:40"), at("10:01:00")));
    Trade moment = s.pending_moment(at("10:00:50"), at("10:01:10"));  // its window needs no timing
    velto_log::testing::Capture cap;
    ASSERT_EQ(s.run({std::numeric_limits<std::int64_t>::max(), 15, 600, 4}), 2u);
    EXPECT_EQ(s.journal.clip_status(bad.id), "failed");
    EXPECT_EQ(s.journal.clip_status(moment.id), "ready");
    auto warns = cap.events();
    auto failed = std::find_if(warns.begin(), warns.end(), [](const velto_log::Event& e) {
      return e.message == "recovery: extraction failed: clip window out of range";
    });
    ASSERT_NE(failed, warns.end());
    EXPECT_EQ(failed->level, Level::Warn);
    EXPECT_EQ(failed->fields.at(0).value, bad.id);
  }
  {
    SCOPED_TRACE("the pending trades cannot be read");
    Sweep s;
    s.journal.exec("DROP TABLE trades");
    EXPECT_FALSE(s.run());
  }
}
