#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "qz_core/retention/retention.hpp"
#include "qz_core/store/store.hpp"
#include "retention/support.hpp"
#include "velto_log/log.hpp"
#include "velto_testing/temp_dir.hpp"

using namespace qz_core;
using namespace qz_core::retention;
using namespace retention_test;
using namespace std::chrono_literals;
using velto_log::Level;
using velto_log::testing::Capture;
using velto_testing::TempDir;

namespace {

Instant utc(unsigned h, unsigned m, unsigned s, std::uint32_t ns = 0) {
  return Instant{velto_time::civil_to_unix(2026, 3, 15, h, m, s), ns};
}

// A clock that never waits: a sleep moves its monotonic time to the deadline. UTC runs along with
// it from `utc_start`. Hooks run at each tick that reads the time (just before its cycle, so a
// hook that moves the time makes that cycle "take" longer) and at each sleep (between cycles).
class FakeClock final : public LoopClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  FakeClock(std::stop_source& stop, std::size_t max_ticks, Instant utc_start)
      : stop_(stop), max_ticks_(max_ticks), utc_start_(utc_start) {}

  time_point now() override { return now_; }
  Instant utc_now() override {
    const auto offset = now_ - start_;
    ticks.push_back(offset);
    Instant at = utc_start_.plus(std::chrono::duration_cast<std::chrono::nanoseconds>(offset));
    if (on_tick) on_tick(ticks.size() - 1);
    return at;
  }
  // Sleep k comes before tick k: stopping at sleep `max_ticks` lets exactly that many ticks run.
  bool sleep_until(time_point deadline, std::stop_token stop) override {
    const std::size_t k = sleeps_++;
    if (k >= max_ticks_) stop_.request_stop();
    if (stop.stop_requested()) return false;
    if (on_sleep) on_sleep(k);
    if (deadline > now_) now_ = deadline;
    return true;
  }
  void advance(std::chrono::nanoseconds d) {
    now_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  }

  std::vector<std::chrono::steady_clock::duration> ticks;  // when each tick read the time
  std::function<void(std::size_t tick)> on_tick;
  std::function<void(std::size_t sleep)> on_sleep;

 private:
  std::stop_source& stop_;
  std::size_t max_ticks_;
  std::size_t sleeps_ = 0;
  Instant utc_start_;
  time_point start_ = time_point{} + 1000h;
  time_point now_ = start_;
};

struct Loop {
  TempDir tmp;
  fs::path root = tmp / "sessions";
  std::mutex engine_mu;
  roundtrip::RoundTripEngine engine = roundtrip::engine_new({});
  std::shared_ptr<clip::SharedClipTiming> timing = std::make_shared<clip::SharedClipTiming>();
  PolicySender policy{settings::RetentionPolicy{std::chrono::seconds(86400), std::nullopt}};
  std::map<std::string, footage::SourceStatus> statuses;
  std::string session = session_id(99);
  std::stop_source stop;

  fs::path seg(int session_n, std::uint64_t seq, Instant mtime, std::uint64_t size = 1000) {
    fs::path p = root / session_id(session_n) / "monitor-1" / seg_name(seq);
    make_file(p, size, mtime);
    append_index_line(p.parent_path() / "index.jsonl", seq, p);
    return p;
  }

  void open_position(std::string instrument, Instant entry) {
    roundtrip::PositionState p;
    p.instrument = instrument;
    p.account = "A1";
    p.net = 1;
    p.entry_ts = entry;
    engine.positions[{instrument, "A1"}] = p;
  }

  LoopInputs inputs(std::shared_ptr<FakeClock> clock) {
    return LoopInputs{
        .sessions_root = root,
        .policy = policy.subscribe(),
        .engine_mutex = &engine_mu,
        .engine = &engine,
        .clip_timing = timing,
        .recorder = [this] { return recorder_sessions(statuses, session); },
        .pending_trades = {},
        .period = kPeriod,
        .clock = std::move(clock),
    };
  }

  std::shared_ptr<FakeClock> run(std::size_t ticks, Instant utc_start,
                                 std::function<void(LoopInputs&, FakeClock&)> setup = {}) {
    auto clock = std::make_shared<FakeClock>(stop, ticks, utc_start);
    LoopInputs in = inputs(clock);
    if (setup) setup(in, *clock);
    run_loop(std::move(in), stop.get_token());
    return clock;
  }
};

}  // namespace

// ---- cutoff arithmetic ----

TEST(RetentionCutoff, EntryLessLeadInAndOneSegment) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMinSecs = -8'334'601'228'800;  // -262144-01-01T00:00:00Z
  constexpr std::int64_t kMaxSecs = 8'210'266'876'799;   // +262143-12-31T23:59:59Z
  struct Case {
    const char* name;
    Instant entry;
    std::int64_t lead_in, segment;
    std::optional<Instant> cutoff;
  } cases[] = {
      {"default lead-in: 34 s before the entry", utc(10, 0, 0), 30, 4, utc(9, 59, 26)},
      {"the fraction is kept", utc(10, 0, 0, 250'000'000), 30, 4, utc(9, 59, 26, 250'000'000)},
      {"no lead-in", utc(10, 0, 0), 0, 4, utc(9, 59, 56)},
      {"a negative lead-in moves it past the entry", utc(10, 0, 0), -10, 4, utc(10, 0, 6)},
      {"the sum leaves 64 bits", utc(10, 0, 0), kMax, 4, std::nullopt},
      {"the sum as a span is too long", utc(10, 0, 0), 9'223'372'036'854'776, 0, std::nullopt},
      {"the sum as a span is too long, negative", utc(10, 0, 0), -9'223'372'036'854'776, 0, std::nullopt},
      {"exactly the earliest instant", Instant{kMinSecs + 34, 5}, 30, 4, Instant{kMinSecs, 5}},
      {"one second before the earliest instant", Instant{kMinSecs + 33, 0}, 30, 4, std::nullopt},
      {"exactly the latest second", Instant{kMaxSecs - 1, 999'999'999}, -5, 4,
       Instant{kMaxSecs, 999'999'999}},
      {"past the latest instant", Instant{kMaxSecs, 0}, -5, 4, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(protection_cutoff(c.entry, c.lead_in, c.segment), c.cutoff) << c.name;
}

TEST(RetentionCutoff, OldestOpenEntryComparesWholeInstants) {
  auto engine = roundtrip::engine_new(roundtrip::default_roots());
  EXPECT_EQ(oldest_open_entry(engine), std::nullopt);
  auto add = [&](std::string instrument, Instant entry) {
    roundtrip::PositionState p;
    p.instrument = instrument;
    p.account = "A";
    p.net = -2;
    p.entry_ts = entry;
    engine.positions[{instrument, "A"}] = p;
  };
  add("NQ", utc(10, 0, 0, 500'000'000));
  add("ES", utc(10, 0, 0, 250'000'000));
  add("CL", utc(10, 30, 0));
  EXPECT_EQ(oldest_open_entry(engine), utc(10, 0, 0, 250'000'000));
}

TEST(RetentionCutoff, RecorderSessions) {
  using S = footage::SourceStatus;
  const std::string sid = session_id(7);
  struct Case {
    const char* name;
    std::map<std::string, footage::SourceStatus> statuses;
    RecorderSessions want;
  } cases[] = {
      {"empty map", {}, {}},
      {"all lost or suspended", {{"monitor-1", S::Lost}, {"audio-mic", S::Suspended}}, {std::nullopt, sid}},
      {"one launching", {{"monitor-1", S::Lost}, {"monitor-2", S::Launching}}, {sid, sid}},
      {"one running", {{"monitor-1", S::Running}}, {sid, sid}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(recorder_sessions(c.statuses, sid), c.want) << c.name;
}

TEST(RetentionCutoff, PendingRangesCoverEachClipWindow) {
  Trade trade;
  trade.entry_ts = utc(10, 0, 0);
  trade.exit_ts = utc(10, 5, 0);
  Trade moment;
  moment.kind = TradeKind::TaggedMoment;
  moment.entry_ts = utc(11, 0, 0);
  moment.exit_ts = utc(11, 1, 0);
  std::vector<Trade> trades = {trade, moment};
  clip::ClipTiming timing;  // 30 s lead-in, 15 s lead-out, 4 s segments
  EXPECT_THAT(pending_ranges(trades, timing),
              testing::ElementsAre(ModifiedRange{utc(9, 59, 26), utc(10, 6, 19)},
                                   ModifiedRange{utc(10, 59, 26), utc(11, 2, 19)}));
  // Nonsense timing widens nothing below zero and never overflows.
  timing = {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(), 0, -4};
  auto wide = pending_ranges(trades, timing);
  ASSERT_EQ(wide.size(), 2u);
  EXPECT_EQ(wide[0].from, (Instant{-8'334'601'228'800, 0}));
  EXPECT_EQ(wide[0].until, utc(10, 6, 0));
}

// ---- the policy channel and the clip timing ----

TEST(RetentionInputs, LatestValueChannelAndClipTiming) {
  PolicySender tx{settings::RetentionPolicy{std::chrono::seconds(86400), 1}};
  auto send = tx.send(settings::RetentionPolicy{std::chrono::seconds(2), 2});
  ASSERT_FALSE(send);  // nobody listens yet, but the value is kept
  EXPECT_EQ(send.error().message(), "channel closed");
  PolicyReceiver rx = tx.subscribe();
  EXPECT_EQ(rx.current(), (settings::RetentionPolicy{std::chrono::seconds(2), 2}));
  ASSERT_TRUE(tx.send(settings::retention_policy(settings::default_settings())));
  PolicyReceiver copy = rx;
  EXPECT_EQ(copy.current(), (settings::RetentionPolicy{std::chrono::seconds(7 * 86400), 200 * kGiB}));
  ASSERT_TRUE(tx.send(settings::RetentionPolicy{}));
  EXPECT_EQ(rx.current(), settings::RetentionPolicy{});

  settings::Settings s = settings::default_settings();
  s.lead_in_secs = 12;
  s.lead_out_secs = 3;
  s.max_clip_secs = 90;
  clip::SharedClipTiming timing(clip::ClipTiming{1, 2, 3, 99});
  timing.set_from_settings(s);
  EXPECT_EQ(timing.get(), (clip::ClipTiming{12, 3, 90, 4}));
}

// ---- the loop ----

TEST(RetentionLoop, FixedScheduleFirstTickAtOnceAndCatchUp) {
  Loop loop;
  // The first cycle "takes" 2.5 periods: the two ticks it missed run back to back, then the
  // schedule goes on from the start, not from the end of a cycle.
  auto clock = loop.run(5, kNow, [](LoopInputs&, FakeClock& c) {
    c.on_tick = [&c](std::size_t tick) {
      if (tick == 0) c.advance(150min);
    };
  });
  EXPECT_THAT(clock->ticks, testing::ElementsAre(0h, 150min, 150min, 3h, 4h));

  // With a short injected period.
  Loop quick;
  clock = quick.run(3, kNow, [](LoopInputs& in, FakeClock&) { in.period = 50ms; });
  EXPECT_THAT(clock->ticks, testing::ElementsAre(0ms, 50ms, 100ms));
}

TEST(RetentionLoop, PolicySavedBetweenTicksTakesEffectAtTheNextTick) {
  Loop loop;
  (void)loop.policy.send(settings::RetentionPolicy{std::chrono::seconds(7 * 86400), std::nullopt});
  // Last written three days before the 10:00 tick.
  fs::path three_days = loop.seg(1, 1, utc(10, 0, 0).minus(72h));
  loop.seg(1, 2, utc(10, 0, 0));
  bool existed_after_first = false;
  loop.run(2, utc(10, 0, 0), [&](LoopInputs&, FakeClock& c) {
    c.on_sleep = [&](std::size_t sleep) {
      if (sleep != 1) return;
      // 10:15: retention days from 7 to 1.
      existed_after_first = fs::exists(three_days);
      ASSERT_TRUE(loop.policy.send(settings::RetentionPolicy{std::chrono::seconds(86400), std::nullopt}));
    };
  });
  EXPECT_TRUE(existed_after_first);
  EXPECT_FALSE(fs::exists(three_days));
}

TEST(RetentionLoop, OpenPositionsSetTheCutoff) {
  Loop loop;
  (void)loop.policy.send(settings::RetentionPolicy{std::chrono::seconds(1),
                                                   std::nullopt});  // kept for the receiver the loop makes
  loop.open_position("NQ", utc(10, 0, 0));
  loop.open_position("ES", utc(10, 30, 0));
  fs::path at_cutoff = loop.seg(1, 1, utc(9, 59, 26));
  fs::path before = loop.seg(1, 2, utc(9, 59, 25, 999'999'999));
  fs::path later = loop.seg(1, 3, utc(10, 20, 0));
  Capture cap;
  loop.run(1, utc(12, 0, 0));
  EXPECT_TRUE(fs::exists(at_cutoff));
  EXPECT_FALSE(fs::exists(before));
  EXPECT_TRUE(fs::exists(later));
  EXPECT_TRUE(cap.contains(Level::Info, "retention: pruned 1 segments, freed 1000 bytes"));

  // No open position: no cutoff, only the age rule.
  loop.engine.positions.clear();
  loop.stop = {};
  loop.run(1, utc(12, 0, 0));
  EXPECT_FALSE(fs::exists(at_cutoff));
  EXPECT_FALSE(fs::exists(later));
}

TEST(RetentionLoop, LeadInOutOfRangeKeepsEverythingAndTheLoopGoesOn) {
  Loop loop;
  (void)loop.policy.send(
      settings::RetentionPolicy{std::chrono::seconds(1), 0});  // kept for the receiver the loop makes
  loop.open_position("NQ", utc(10, 0, 0));
  loop.timing->set(clip::ClipTiming{std::numeric_limits<std::int64_t>::max(), 15, 600, 4});
  fs::path old = loop.seg(1, 1, utc(0, 0, 0).minus(100000h));
  Capture cap;
  auto clock = loop.run(2, utc(12, 0, 0));
  EXPECT_EQ(clock->ticks.size(), 2u);
  EXPECT_TRUE(fs::exists(old));
  EXPECT_THAT(
      cap.messages(Level::Warn, kTarget),
      testing::Contains("retention: protection cutoff out of range (entry 2026-03-15T10:00:00+00:00, lead-in "
                        "9223372036854775807 s, segment 4 s); keeping all unpinned footage this cycle"));
}

TEST(RetentionLoop, RecordingSessionIsProtectedAndLostSourcesEndIt) {
  Loop loop;
  (void)loop.policy.send(settings::RetentionPolicy{std::chrono::seconds(86400),
                                                   std::nullopt});  // kept for the receiver the loop makes
  loop.session = session_id(1);
  loop.statuses = {{"monitor-1", footage::SourceStatus::Running}, {"audio-mic", footage::SourceStatus::Lost}};
  fs::path old = loop.seg(1, 1, utc(0, 0, 0).minus(1000h));
  // The live session's second source has no segment yet.
  make_file(loop.root / session_id(1) / "monitor-2" / "source.json", 5, utc(10, 0, 0));
  bool kept_while_recording = false;
  loop.run(3, utc(12, 0, 0), [&](LoopInputs&, FakeClock& c) {
    c.on_sleep = [&](std::size_t sleep) {
      if (sleep == 1) {
        kept_while_recording = fs::exists(old);
        for (auto& [id, status] : loop.statuses)
          status = footage::SourceStatus::Lost;
      }
      if (sleep == 2) {
        loop.statuses.clear();
        age_folders(loop.root / session_id(1), utc(0, 0, 0).minus(1000h));  // stopped long ago
      }
    };
  });
  EXPECT_TRUE(kept_while_recording);
  EXPECT_FALSE(fs::exists(old));  // lost sources record nothing: the session is no longer protected
  EXPECT_FALSE(fs::exists(loop.root / session_id(1)));  // and once the map is empty it is swept
}

TEST(RetentionLoop, PendingTradesFootageIsKeptByTheFirstCycle) {
  Loop loop;
  TempDir db;
  auto journal = store::open(db / "app.db");
  ASSERT_TRUE(journal) << journal.error().chain();

  // A trade left pending at the last quit, three weeks ago, beyond the age limit.
  const Instant entry = utc(10, 0, 0).minus(21 * 24h);
  Trade trade;
  trade.id = "t-pending";
  trade.instrument = "NQ";
  trade.account = "A1";
  trade.entry_ts = entry;
  trade.exit_ts = entry.plus(5min);
  ASSERT_TRUE(store::upsert_trade(*journal, trade));
  ASSERT_TRUE(store::set_clip_status(*journal, "t-pending", clip_status::kPending));

  // Four-second segments from a minute before the entry to almost three after the exit, each
  // last written as it ended.
  std::vector<fs::path> files;
  for (int i = 0; i < 130; ++i)
    files.push_back(
        loop.seg(1, static_cast<std::uint64_t>(i), entry.minus(60s).plus(std::chrono::seconds(4 * i + 4))));
  std::vector<bool> kept_first;
  loop.run(2, utc(12, 0, 0), [&](LoopInputs& in, FakeClock& c) {
    in.pending_trades = [&] { return store::pending_clip_trades(*journal); };
    c.on_sleep = [&](std::size_t sleep) {
      if (sleep != 1) return;
      for (const auto& f : files)
        kept_first.push_back(fs::exists(f));
      // The recovery sweep has cut the clip.
      ASSERT_TRUE(store::set_clip_status(*journal, "t-pending", clip_status::kReady));
    };
  });
  // Kept: from the segment that ends at entry - 34 s (the window start less a segment) to those
  // closed up to a minute after the window end plus a segment.
  ASSERT_EQ(kept_first.size(), files.size());
  for (int i = 0; i < 130; ++i) {
    const Instant mtime = entry.minus(60s).plus(std::chrono::seconds(4 * i + 4));
    const bool needed = mtime >= entry.minus(34s) && mtime <= trade.exit_ts.plus(15s + 4s + 60s);
    EXPECT_EQ(kept_first[i], needed) << i;
  }
  EXPECT_TRUE(kept_first[7]);     // ends at entry - 28 s: holds the window start (entry - 30 s)
  EXPECT_FALSE(kept_first[5]);    // ends at entry - 36 s
  EXPECT_TRUE(kept_first[95]);    // ends at exit + 24 s: holds the window end (exit + 15 s)
  EXPECT_TRUE(kept_first[108]);   // ends at exit + 76 s
  EXPECT_FALSE(kept_first[109]);  // ends at exit + 80 s
  for (const auto& f : files)
    EXPECT_FALSE(fs::exists(f));  // once the clip is done, the next cycle prunes it all
}

TEST(RetentionLoop, UnreadablePendingTradesSkipTheCycle) {
  Loop loop;
  fs::path old = loop.seg(1, 1, utc(0, 0, 0).minus(1000h));
  int calls = 0;
  Capture cap;
  loop.run(2, utc(12, 0, 0), [&](LoopInputs& in, FakeClock& c) {
    in.pending_trades = [&]() -> velto_base::Result<std::vector<Trade>> {
      if (calls++ == 0)
        return velto_base::fail(velto_base::Error("database is locked").context("query pending"));
      return std::vector<Trade>{};
    };
    c.on_sleep = [&](std::size_t sleep) {
      if (sleep == 1) {
        EXPECT_TRUE(fs::exists(old));
      }
    };
  });
  EXPECT_FALSE(fs::exists(old));
  EXPECT_THAT(cap.messages(Level::Warn, kTarget),
              testing::ElementsAre("retention: could not read the pending trades; skipping this cycle: query "
                                   "pending: database is locked"));
}

TEST(RetentionLoop, FailedCycleIsLoggedAndTheNextTickRuns) {
  Loop loop;
  velto_testing::write_file(loop.root, "not a folder");
  Capture cap;
  auto clock = loop.run(2, utc(12, 0, 0));
  EXPECT_EQ(clock->ticks.size(), 2u);
  EXPECT_THAT(cap.messages(Level::Error, kTarget),
              testing::ElementsAre("retention: prune cycle failed: read sessions_root: Not a directory",
                                   "retention: prune cycle failed: read sessions_root: Not a directory"));
  EXPECT_TRUE(cap.messages(Level::Info, kTarget).empty());  // nothing pruned, nothing said
}

TEST(RetentionLoop, SystemClockLoopStopsOnRequest) {
  Loop loop;
  fs::path old = loop.seg(1, 1, utc(0, 0, 0).minus(1000h));
  LoopInputs in = loop.inputs(nullptr);
  std::jthread thread([in = std::move(in)](std::stop_token stop) mutable { run_loop(std::move(in), stop); });
  // The first cycle runs at once, whatever the period.
  for (int i = 0; i < 2000 && fs::exists(old); ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(fs::exists(old));
  thread.request_stop();
  thread.join();
}
