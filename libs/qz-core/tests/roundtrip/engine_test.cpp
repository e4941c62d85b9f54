#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>

#include "qz_core/api/account_mask.hpp"
#include "qz_core/roundtrip/engine.hpp"
#include "qz_core/store/store.hpp"
#include "store/db.hpp"
#include "velto_base/uuid.hpp"
#include "velto_log/log.hpp"
#include "velto_testing/temp_dir.hpp"

using namespace qz_core;
using namespace qz_core::roundtrip;

namespace {

velto_time::Instant at(std::int64_t y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s,
                       std::uint32_t ns = 0) {
  return velto_time::Instant{velto_time::civil_to_unix(y, mo, d, h, mi, s), ns};
}

void open(RoundTripEngine& e, std::string instrument, std::string account, std::int64_t net,
          velto_time::Instant entry) {
  PositionState p;
  p.instrument = instrument;
  p.account = account;
  p.net = net;
  p.entry_ts = entry;
  p.direction = net < 0 ? Direction::Short : Direction::Long;
  e.positions[PositionKey{std::move(instrument), std::move(account)}] = p;
}

}  // namespace

TEST(RoundTrip, NewEngineIsEmptyWithTheGivenRoots) {
  RootTable roots = default_roots();
  ASSERT_EQ(roots.size(), 8u);
  for (const char* r : {"NQ", "ES", "CL", "GC", "RTY", "YM", "MNQ", "MES"})
    EXPECT_EQ(roots.at(r), 1.0) << r;

  RoundTripEngine e = engine_new(roots);
  EXPECT_TRUE(e.positions.empty());
  EXPECT_TRUE(e.seen_fill_ids.empty());
  EXPECT_EQ(e.roots, roots);
  EXPECT_TRUE(open_positions(e).empty());

  EXPECT_EQ(engine_new(RootTable{{"ZB", 0.0}}).roots, (RootTable{{"ZB", 0.0}}));  // taken over unchanged
}

TEST(RoundTrip, OpenPositionsNewestEntryFirst) {
  struct Case {
    const char* name;
    velto_time::Instant first, second;  // entries of positions "A" and "B"
    const char* listed_first;
  } cases[] = {
      {"fraction of a second", at(2026, 3, 14, 10, 0, 0, 250'000'000), at(2026, 3, 14, 10, 0, 0, 500'000'000),
       "B"},
      {"across midnight", at(2026, 3, 15, 0, 0, 1), at(2026, 3, 14, 23, 59, 59), "A"},
      {"across years", at(2025, 12, 31, 23, 0, 0), at(2026, 1, 1, 0, 0, 0), "B"},
  };
  for (const auto& c : cases) {
    RoundTripEngine e = engine_new(default_roots());
    open(e, "NQ 03-26", "A", 1, c.first);
    open(e, "NQ 03-26", "B", 1, c.second);
    auto list = open_positions(e);
    ASSERT_EQ(list.size(), 2u) << c.name;
    EXPECT_EQ(list[0].account, c.listed_first) << c.name;
  }
}

TEST(RoundTrip, OpenPositionFields) {
  RoundTripEngine e = engine_new(default_roots());
  auto t = at(2026, 3, 14, 10, 0, 0);
  open(e, "ES 06-26", "acct-1", -3, t);
  EXPECT_EQ(open_positions(e), (std::vector<OpenPosition>{{"ES 06-26", "acct-1", Direction::Short, 3, t}}));

  struct Case {
    std::int64_t net;
    std::uint32_t size;
  } sizes[] = {
      {5, 5},
      {std::int64_t{0xFFFFFFFF}, 0xFFFFFFFFu},
      {(std::int64_t{1} << 32) + 7, 0xFFFFFFFFu},  // capped, not its low 32 bits
      {-((std::int64_t{1} << 32) + 7), 0xFFFFFFFFu},
      {std::numeric_limits<std::int64_t>::min(), 0xFFFFFFFFu},
      {std::numeric_limits<std::int64_t>::max(), 0xFFFFFFFFu},
  };
  for (const auto& c : sizes) {
    RoundTripEngine one = engine_new({});
    open(one, "CL", "a", c.net, t);
    EXPECT_EQ(open_positions(one).at(0).size, c.size) << c.net;
  }
}

TEST(RoundTrip, EqualEntriesAreAllListedAndFlatOnesAreGone) {
  RoundTripEngine e = engine_new(default_roots());
  auto t = at(2026, 3, 14, 10, 0, 0);
  open(e, "NQ", "a", 1, t);
  open(e, "NQ", "b", 2, t);
  open(e, "ES", "a", -1, at(2026, 3, 14, 9, 0, 0));
  auto list = open_positions(e);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[2].instrument, "ES");
  EXPECT_EQ(list[0].entry_ts, t);
  EXPECT_EQ(list[1].entry_ts, t);

  e.positions.erase(PositionKey{"NQ", "a"});  // a fill took it back to flat
  list = open_positions(e);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].account, "b");
}

// ---- Fills into round trips --------------------------------------------------------------

namespace {

const velto_time::Instant kT0 = at(2026, 3, 14, 10, 0, 0);

// One fill of a scenario: side as '+' (buy) or '-' (sell), size, price, seconds after kT0.
struct Step {
  char side;
  std::uint32_t size;
  double price;
  std::int64_t secs = 0;
  const char* id = nullptr;  // default: "f{index}"
};

Fill make_fill(const Step& s, std::size_t index, const std::string& instrument = "NQ 03-25",
               const std::string& account = "ACCT-1") {
  Fill f;
  f.fill_id = s.id ? s.id : "f" + std::to_string(index);
  f.instrument = instrument;
  f.account = account;
  f.side = s.side == '-' ? Side::Sell : Side::Buy;
  f.size = s.size;
  f.price = s.price;
  f.timestamp = kT0.plus(std::chrono::seconds(s.secs));
  return f;
}

// Every trade closed by the steps, in order.
std::vector<Trade> run(RoundTripEngine& e, const std::vector<Step>& steps,
                       const std::string& instrument = "NQ 03-25") {
  std::vector<Trade> out;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    auto closed = apply_fill(e, make_fill(steps[i], i, instrument));
    EXPECT_LE(closed.size(), 1u);
    for (auto& t : closed)
      out.push_back(std::move(t));
  }
  return out;
}

const PositionState* position(const RoundTripEngine& e, const std::string& instrument = "NQ 03-25",
                              const std::string& account = "ACCT-1") {
  auto it = e.positions.find(PositionKey{instrument, account});
  return it == e.positions.end() ? nullptr : &it->second;
}

}  // namespace

TEST(RoundTripFills, ScenarioTable) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::size_t trades;  // closed in total; the checks below are of the last one
    Direction direction;
    std::uint32_t size_peak;
    double entry_avg;
    double pnl;
    std::int64_t entry_secs, exit_secs;
    std::int64_t open_net;  // left open afterwards (0: flat)
  } cases[] = {
      {"long with scaling and a partial exit",
       {{'+', 2, 100, 0}, {'+', 1, 103, 5}, {'-', 1, 105, 10}, {'-', 2, 104, 20}},
       1,
       Direction::Long,
       3,
       101.0,
       10.0,
       0,
       20,
       0},
      {"short", {{'-', 1, 100, 0}, {'+', 1, 98, 7}}, 1, Direction::Short, 1, 100.0, 2.0, 0, 7, 0},
      {"add after a partial exit",
       {{'+', 2, 100, 0}, {'-', 1, 102, 1}, {'+', 1, 104, 2}, {'-', 2, 103, 3}},
       1,
       Direction::Long,
       2,
       304.0 / 3.0,
       4.0,
       0,
       3,
       0},
      {"flip long 2 to short 1",
       {{'+', 2, 100, 0}, {'-', 3, 104, 9}},
       1,
       Direction::Long,
       2,
       100.0,
       8.0,
       0,
       9,
       -1},
      {"flip short 2 to long 3",
       {{'-', 2, 50, 0}, {'+', 5, 45, 4}},
       1,
       Direction::Short,
       2,
       50.0,
       10.0,
       0,
       4,
       3},
      {"exit to exactly zero is a close, not a flip",
       {{'+', 3, 10, 0}, {'-', 3, 11, 1}},
       1,
       Direction::Long,
       3,
       10.0,
       3.0,
       0,
       1,
       0},
      {"losing short",
       {{'-', 4, 200, 0}, {'+', 1, 201, 1}, {'+', 3, 202.5, 2}},
       1,
       Direction::Short,
       4,
       200.0,
       -8.5,
       0,
       2,
       0},
      {"two round trips in a row",
       {{'+', 1, 10, 0}, {'-', 1, 12, 1}, {'-', 2, 20, 2}, {'+', 2, 19, 3}},
       2,
       Direction::Short,
       2,
       20.0,
       2.0,
       2,
       3,
       0},
      {"open only", {{'+', 1, 10, 0}, {'+', 1, 11, 1}}, 0, Direction::Long, 0, 0, 0, 0, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RoundTripEngine e = engine_new(default_roots());
    auto trades = run(e, c.steps);
    ASSERT_EQ(trades.size(), c.trades);
    if (c.trades > 0) {
      const Trade& t = trades.back();
      EXPECT_EQ(t.kind, TradeKind::Trade);
      EXPECT_EQ(t.instrument, "NQ 03-25");
      EXPECT_EQ(t.account, "ACCT-1");
      EXPECT_EQ(t.direction, c.direction);
      EXPECT_EQ(t.size_peak, c.size_peak);
      EXPECT_DOUBLE_EQ(t.entry_avg_price, c.entry_avg);
      EXPECT_DOUBLE_EQ(t.pnl_points, c.pnl);
      EXPECT_FALSE(t.pnl_estimated);
      EXPECT_EQ(t.entry_ts, kT0.plus(std::chrono::seconds(c.entry_secs)));
      EXPECT_EQ(t.exit_ts, kT0.plus(std::chrono::seconds(c.exit_secs)));
      EXPECT_FALSE(t.note.has_value());
      EXPECT_EQ(t.id.size(), 36u);
      EXPECT_TRUE(velto_base::is_uuid_v4(t.id));
      EXPECT_EQ(t.id.find_first_of("ABCDEF"), std::string::npos);
    }
    const PositionState* p = position(e);
    if (c.open_net == 0) {
      EXPECT_EQ(p, nullptr);
      EXPECT_TRUE(e.positions.empty());
    } else {
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->net, c.open_net);
    }
  }
}

TEST(RoundTripFills, FlipOpensTheRemainderAtTheFillsPriceAndTime) {
  RoundTripEngine e = engine_new(default_roots());
  run(e, {{'+', 2, 100, 0}});
  auto closed = apply_fill(e, make_fill({'-', 3, 104, 30}, 1));
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].exit_ts, kT0.plus(std::chrono::seconds(30)));

  const PositionState* p = position(e);
  ASSERT_NE(p, nullptr);
  PositionState want;
  want.instrument = "NQ 03-25";
  want.account = "ACCT-1";
  want.net = -1;
  want.cash_flow = 104.0;
  want.entry_notional = 104.0;
  want.entry_quantity = 1;
  want.entry_ts = kT0.plus(std::chrono::seconds(30));
  want.size_peak = 1;
  want.direction = Direction::Short;
  EXPECT_EQ(*p, want);

  // The remainder closes as a round trip of its own, priced from the flip.
  auto next = apply_fill(e, make_fill({'+', 1, 100, 40}, 2));
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].direction, Direction::Short);
  EXPECT_DOUBLE_EQ(next[0].pnl_points, 4.0);
  EXPECT_DOUBLE_EQ(next[0].entry_avg_price, 104.0);
  EXPECT_EQ(next[0].entry_ts, kT0.plus(std::chrono::seconds(30)));
  EXPECT_NE(next[0].id, closed[0].id);
}

TEST(RoundTripFills, IgnoredFillsAndKnownIds) {
  RoundTripEngine e = engine_new(default_roots());
  // The same id twice changes the position once, whatever the second one says.
  EXPECT_TRUE(apply_fill(e, make_fill({'+', 2, 100, 0, "dup"}, 0)).empty());
  EXPECT_TRUE(apply_fill(e, make_fill({'-', 2, 101, 1, "dup"}, 1)).empty());
  ASSERT_NE(position(e), nullptr);
  EXPECT_EQ(position(e)->net, 2);

  // Size 0 and prices that are not finite are ignored and their ids are not remembered.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Bad {
    Step step;
  } bad[] = {{{'-', 0, 100, 2, "zero"}},
             {{'-', 2, nan, 2, "nan"}},
             {{'-', 2, inf, 2, "inf"}},
             {{'-', 2, -inf, 2, "-inf"}}};
  for (const auto& b : bad) {
    EXPECT_TRUE(apply_fill(e, make_fill(b.step, 9)).empty()) << b.step.id;
    EXPECT_FALSE(e.seen_fill_ids.contains(b.step.id)) << b.step.id;
    EXPECT_EQ(position(e)->net, 2) << b.step.id;
  }
  EXPECT_EQ(e.seen_fill_ids.size(), 1u);
  // Sent again with sound values, the id counts.
  auto closed = apply_fill(e, make_fill({'-', 2, 103, 3, "nan"}, 0));
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_DOUBLE_EQ(closed[0].pnl_points, 6.0);
  EXPECT_TRUE(e.seen_fill_ids.contains("nan"));

  // A price of 0 is a price.
  EXPECT_TRUE(apply_fill(e, make_fill({'+', 1, 0.0, 4, "free"}, 0)).empty());
  EXPECT_EQ(position(e)->net, 1);
}

TEST(RoundTripFills, PositionsAreKeyedExactlyByInstrumentAndAccount) {
  RoundTripEngine e = engine_new(default_roots());
  auto f = [](const char* id, const char* instrument, const char* account, Side side) {
    Fill x;
    x.fill_id = id;
    x.instrument = instrument;
    x.account = account;
    x.side = side;
    x.size = 1;
    x.price = 10;
    x.timestamp = kT0;
    return x;
  };
  EXPECT_TRUE(apply_fill(e, f("1", "NQ 03-25", "A", Side::Buy)).empty());
  EXPECT_TRUE(apply_fill(e, f("2", "NQ 03-25", "a", Side::Sell)).empty());   // case differs
  EXPECT_TRUE(apply_fill(e, f("3", "NQ 03-25 ", "A", Side::Sell)).empty());  // trailing blank
  EXPECT_TRUE(apply_fill(e, f("4", "ES 03-25", "A", Side::Sell)).empty());
  EXPECT_EQ(e.positions.size(), 4u);
  EXPECT_EQ(apply_fill(e, f("5", "NQ 03-25", "A", Side::Sell)).size(), 1u);
  EXPECT_EQ(e.positions.size(), 3u);
}

TEST(RoundTripFills, PointSizeAndEstimatedPnl) {
  struct Case {
    const char* instrument;
    bool estimated;
  } cases[] = {
      {"NQ 03-25", false},
      {"MNQ 12-24", false},
      {"NQH5", true},
      {"  ES\u3000x", false},    // leading blanks skipped; IDEOGRAPHIC SPACE splits
      {"ES\u00a006-25", false},  // NO-BREAK SPACE is white space
      {"ES\u200306-25", false},  // EM SPACE too
      {"", true},
      {"   ", true},
      {"nq 03-25", true},
  };
  for (const auto& c : cases) {
    std::string instrument = c.instrument;
    SCOPED_TRACE(instrument);
    EXPECT_EQ(point_size(default_roots(), instrument), (PointSize{c.estimated, 1.0}));

    RoundTripEngine e = engine_new(default_roots());
    auto trades = run(e, {{'+', 2, 100.25, 0}, {'-', 2, 101.5, 1}}, instrument);
    ASSERT_EQ(trades.size(), 1u);
    EXPECT_EQ(trades[0].pnl_estimated, c.estimated);
    EXPECT_DOUBLE_EQ(trades[0].pnl_points, 2.5);  // same points either way: every size is 1.0
  }

  // A table of other sizes: the root's own size divides; unusable sizes count as estimated.
  RootTable roots{{"ZB", 0.5},
                  {"ZN", 0.0},
                  {"ZF", -1.0},
                  {"ZT", std::numeric_limits<double>::infinity()},
                  {"ZQ", std::numeric_limits<double>::quiet_NaN()}};
  EXPECT_EQ(point_size(roots, "ZB 06-25"), (PointSize{false, 0.5}));
  for (const char* r : {"ZN", "ZF", "ZT", "ZQ", "NQ"})
    EXPECT_EQ(point_size(roots, r), (PointSize{true, 1.0})) << r;
  RoundTripEngine e = engine_new(roots);
  auto trades = run(e, {{'+', 1, 100, 0}, {'-', 1, 101, 1}}, "ZB 06-25");
  ASSERT_EQ(trades.size(), 1u);
  EXPECT_DOUBLE_EQ(trades[0].pnl_points, 2.0);
  EXPECT_FALSE(trades[0].pnl_estimated);
}

TEST(RoundTripFills, ClosingFillBeforeTheEntryIsClampedWithAWarning) {
  struct Case {
    std::int64_t exit_secs;
    bool warned;
    std::int64_t want_exit;
  } cases[] = {{-2, true, 0}, {0, false, 0}, {1, false, 1}};
  for (const auto& c : cases) {
    velto_log::testing::Capture cap;
    RoundTripEngine e = engine_new(default_roots());
    auto trades = run(e, {{'+', 1, 100, 0}, {'-', 1, 101, c.exit_secs}});
    ASSERT_EQ(trades.size(), 1u);
    EXPECT_EQ(trades[0].exit_ts, kT0.plus(std::chrono::seconds(c.want_exit))) << c.exit_secs;
    EXPECT_EQ(trades[0].entry_ts, kT0);
    EXPECT_EQ(cap.contains(velto_log::Level::Warn,
                           "closing fill timestamp precedes entry; clamping exit_ts to entry_ts"),
              c.warned)
        << c.exit_secs;
    if (c.warned) {
      auto events = cap.events();
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].target, "qz_core::roundtrip");
      std::vector<std::string> names;
      for (const auto& f : events[0].fields)
        names.push_back(f.name);
      EXPECT_EQ(names, (std::vector<std::string>{"instrument", "fill_id", "fill_ts", "entry_ts"}));
      EXPECT_EQ(events[0].fields[2].value, "2026-03-14T09:59:58+00:00");
    }
  }
}

TEST(RoundTripFills, SumsBeyondTheirWidthsSaturate) {
  RoundTripEngine e = engine_new(default_roots());
  const std::uint32_t big = std::numeric_limits<std::uint32_t>::max();
  auto trades = run(e, {{'+', big, 1, 0}, {'+', big, 1, 1}, {'+', big, 1, 2}});
  EXPECT_TRUE(trades.empty());
  const PositionState* p = position(e);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->net, 3 * std::int64_t{big});
  EXPECT_EQ(p->entry_quantity, big);
  EXPECT_EQ(p->size_peak, big);
  trades = run(e, {{'-', big, 2, 3, "x1"}, {'-', big, 2, 4, "x2"}, {'-', big, 2, 5, "x3"}});
  ASSERT_EQ(trades.size(), 1u);
  EXPECT_EQ(trades[0].size_peak, big);
  EXPECT_TRUE(std::isfinite(trades[0].pnl_points));
  EXPECT_DOUBLE_EQ(trades[0].pnl_points, 3.0 * big);

  // The net saturates at the int64 range instead of wrapping.
  RoundTripEngine n = engine_new(default_roots());
  open(n, "CL", "a", std::numeric_limits<std::int64_t>::max() - 1, kT0);
  Fill f = make_fill({'+', 5, 70, 0}, 0, "CL", "a");
  EXPECT_TRUE(apply_fill(n, f).empty());
  EXPECT_EQ(n.positions.at(PositionKey{"CL", "a"}).net, std::numeric_limits<std::int64_t>::max());
  n.positions[PositionKey{"CL", "a"}].net = std::numeric_limits<std::int64_t>::min() + 1;
  f = make_fill({'-', 5, 70, 0, "other"}, 0, "CL", "a");
  EXPECT_TRUE(apply_fill(n, f).empty());
  EXPECT_EQ(n.positions.at(PositionKey{"CL", "a"}).net, std::numeric_limits<std::int64_t>::min());
}

// ---- Reconciliation -----------------------------------------------------------------------

TEST(RoundTripReconcile, Table) {
  const velto_time::Instant snap = kT0.plus(std::chrono::minutes(5));
  struct Case {
    const char* name;
    std::vector<Step> before;  // fills applied first
    std::int64_t net;
    double avg;
    bool changed;
    const char* warning;  // nullptr: no log line at all
    std::int64_t want_net;
    velto_time::Instant want_entry;
  } cases[] = {
      {"same net", {{'+', 2, 100, 0}}, 2, 99.0, false, nullptr, 2, kT0},
      {"flat with no position", {}, 0, 0.0, false, nullptr, 0, {}},
      {"broker flat clears the position",
       {{'+', 2, 100, 0}},
       0,
       0.0,
       true,
       "reconcile: cleared phantom open position (broker flat)",
       0,
       {}},
      {"long 2 to long 3 keeps the entry time",
       {{'+', 2, 100, 0}},
       3,
       101.0,
       true,
       "reconcile: snapped open position to broker truth",
       3,
       kT0},
      {"long 2 to short 1 takes the snapshot time",
       {{'+', 2, 100, 0}},
       -1,
       101.0,
       true,
       "reconcile: snapped open position to broker truth",
       -1,
       snap},
      {"none to short 4 creates it",
       {},
       -4,
       50.5,
       true,
       "reconcile: snapped open position to broker truth",
       -4,
       snap},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RoundTripEngine e = engine_new(default_roots());
    run(e, c.before);
    velto_log::testing::Capture cap;
    EXPECT_EQ(reconcile_position(e, "NQ 03-25", "ACCT-1", c.net, c.avg, snap), c.changed);
    auto events = cap.events();
    if (!c.warning) {
      EXPECT_TRUE(events.empty());
    } else {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].level, velto_log::Level::Warn);
      EXPECT_EQ(events[0].message, c.warning);
      EXPECT_EQ(events[0].target, "qz_core::roundtrip");
      EXPECT_EQ(events[0].fields.at(1).name, "account");
      EXPECT_EQ(events[0].fields.at(1).value, "…T-1");
    }
    const PositionState* p = position(e);
    if (c.want_net == 0) {
      EXPECT_EQ(p, nullptr);
      continue;
    }
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->net, c.want_net);
    EXPECT_EQ(p->entry_ts, c.want_entry);
    if (c.changed) {
      const double size = static_cast<double>(std::abs(c.want_net));
      EXPECT_EQ(p->direction, c.want_net > 0 ? Direction::Long : Direction::Short);
      EXPECT_EQ(p->entry_quantity, size);
      EXPECT_EQ(p->size_peak, size);
      EXPECT_DOUBLE_EQ(p->entry_notional, size * c.avg);
      EXPECT_DOUBLE_EQ(p->cash_flow, -static_cast<double>(c.want_net) * c.avg);
    }
  }
}

TEST(RoundTripReconcile, SnappedPositionDropsWhatWasBookedBefore) {
  RoundTripEngine e = engine_new(default_roots());
  // Long 3, partly closed at a profit (peak 3, cash booked), then snapped to long 1 at 110.
  run(e, {{'+', 3, 100, 0}, {'-', 1, 120, 1}});
  ASSERT_TRUE(reconcile_position(e, "NQ 03-25", "ACCT-1", 1, 110.0, kT0.plus(std::chrono::seconds(2))));
  auto trades = run(e, {{'-', 1, 115, 3, "close"}});
  ASSERT_EQ(trades.size(), 1u);
  EXPECT_EQ(trades[0].size_peak, 1u);
  EXPECT_DOUBLE_EQ(trades[0].entry_avg_price, 110.0);
  EXPECT_DOUBLE_EQ(trades[0].pnl_points, 5.0);
  EXPECT_EQ(trades[0].entry_ts, kT0);  // same sign: the old entry time stays

  // Snapshot sizes beyond 32 bits saturate the counts.
  ASSERT_TRUE(reconcile_position(e, "CL", "b", std::numeric_limits<std::int64_t>::min(), 1.0, kT0));
  const PositionState* p = position(e, "CL", "b");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->entry_quantity, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(p->size_peak, std::numeric_limits<std::uint32_t>::max());
}

TEST(RoundTripReconcile, MaskAccount) {
  struct Case {
    const char* account;
    const char* masked;
  } cases[] = {
      {"ABCD1234", "…234"},
      {"1234", "…234"},
      {"ABC", "…"},
      {"", "…"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", "…\xC3\xA9\xC3\xA9\xC3\xA9"},  // scalar values, not bytes
      {"\xC3\xA9\xC3\xA9\xC3\xA9", "…"},
      {"acct\n12", "…\\n12"},  // a control character is escaped
  };
  for (const auto& c : cases)
    EXPECT_EQ(api::mask_account(c.account), c.masked) << c.account;
}

// ---- Start-up rehydration ------------------------------------------------------------------

namespace {

struct JournalDir {
  velto_testing::TempDir dir;
  store::Store store = [this] {
    auto s = store::open(dir.path() / "app.db");
    if (!s) throw std::runtime_error(s.error().chain());
    return std::move(*s);
  }();

  void fill(const Step& step, const std::string& instrument, const std::string& account) {
    ASSERT_TRUE(store::insert_fill(store, make_fill(step, 0, instrument, account)));
  }
  void snapshot(const std::string& account, const std::string& instrument, std::int64_t net, double avg,
                std::int64_t secs) {
    ASSERT_TRUE(store::upsert_position_snapshot(store, account, instrument, net, avg,
                                                kT0.plus(std::chrono::seconds(secs))));
  }
  void exec(const char* sql) {
    store.with_lock([&](store::Connection& c) { ASSERT_TRUE(store::execute_batch(c, sql)); });
  }
};

std::vector<std::string> info_lines(const velto_log::testing::Capture& cap) {
  return cap.messages(velto_log::Level::Info);
}

// Rebuilds `e` from the journal, which must warn exactly once for each of `starts`, in order.
void rehydrate_warning(JournalDir& j, RoundTripEngine& e, const std::vector<std::string>& starts) {
  velto_log::testing::Capture cap;
  e = rehydrated_engine(j.store);
  const auto warns = cap.messages(velto_log::Level::Warn, "app_lib::core");
  ASSERT_EQ(warns.size(), starts.size()) << testing::PrintToString(warns);
  for (std::size_t i = 0; i < starts.size(); ++i)
    EXPECT_TRUE(warns[i].starts_with(starts[i])) << warns[i];
}

constexpr const char* kFillsUnread =
    "CoreHandle: engine rehydrate from fills failed (continuing with empty engine): ";

}  // namespace

TEST(RoundTripRehydrate, EmptyJournal) {
  JournalDir j;
  velto_log::testing::Capture cap;
  RoundTripEngine e = rehydrated_engine(j.store);
  EXPECT_TRUE(e.positions.empty());
  EXPECT_TRUE(e.seen_fill_ids.empty());
  EXPECT_EQ(e.roots, default_roots());
  EXPECT_TRUE(cap.events().empty());
}

TEST(RoundTripRehydrate, FillsReplayInTimeOrderAndTheirIdsStaySeen) {
  JournalDir j;
  // Stored in arrival order; the replay goes by time: the sell at +1 s opens a short that the buy
  // of 2 at +3 s flips into a long of 1 entered at +3 s.
  j.fill({'+', 2, 100, 3, "late-buy"}, "NQ 06-26", "A");
  j.fill({'-', 1, 101, 1, "early-sell"}, "NQ 06-26", "A");
  // A finished round trip of another account leaves nothing open.
  j.fill({'+', 1, 50, 0, "b1"}, "ES 06-26", "B");
  j.fill({'-', 1, 51, 5, "b2"}, "ES 06-26", "B");

  velto_log::testing::Capture cap;
  RoundTripEngine e = engine_new(default_roots());
  RehydrateSummary summary = rehydrate(e, j.store);
  EXPECT_EQ(summary, (RehydrateSummary{4, 0, 0}));
  EXPECT_EQ(info_lines(cap),
            (std::vector<std::string>{"CoreHandle: rehydrated round-trip engine from 4 persisted fills"}));
  ASSERT_EQ(e.positions.size(), 1u);
  const PositionState* p = position(e, "NQ 06-26", "A");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->net, 1);
  EXPECT_EQ(p->direction, Direction::Long);
  EXPECT_EQ(p->entry_ts, kT0.plus(std::chrono::seconds(3)));
  EXPECT_EQ(e.seen_fill_ids.size(), 4u);

  // A stored fill posted again after the restart closes nothing.
  EXPECT_TRUE(apply_fill(e, make_fill({'-', 1, 102, 9, "late-buy"}, 0, "NQ 06-26", "A")).empty());
  EXPECT_EQ(position(e, "NQ 06-26", "A")->net, 1);
}

TEST(RoundTripRehydrate, SnapshotsNotOlderThanTheNewestFillAreApplied) {
  JournalDir j;
  j.fill({'+', 1, 100, 10}, "NQ 06-26", "A");
  j.fill({'+', 2, 200, 20, "es"}, "ES 06-26", "A");
  j.snapshot("A", "NQ 06-26", 3, 101.0, 10);  // same instant as the newest fill: applied
  j.snapshot("A", "ES 06-26", 0, 0.0, 19);    // a second older: skipped
  j.snapshot("B", "CL 07-26", -2, 70.0, 0);   // no fills at all: applied
  j.snapshot("C", "GC 08-26", 0, 0.0, 0);     // flat and nothing open: no change

  velto_log::testing::Capture cap;
  RoundTripEngine e = engine_new(default_roots());
  EXPECT_EQ(rehydrate(e, j.store), (RehydrateSummary{2, 2, 1}));
  EXPECT_EQ(info_lines(cap),
            (std::vector<std::string>{"CoreHandle: rehydrated round-trip engine from 2 persisted fills",
                                      "skipping stale position snapshot (older than newest fill)",
                                      "CoreHandle: applied 2 broker position snapshot(s) after rehydrate"}));
  EXPECT_EQ(position(e, "NQ 06-26", "A")->net, 3);
  EXPECT_EQ(position(e, "NQ 06-26", "A")->entry_ts, kT0.plus(std::chrono::seconds(10)));  // same side: kept
  EXPECT_EQ(position(e, "ES 06-26", "A")->net, 2);  // the stale flat snapshot did not clear it
  EXPECT_EQ(position(e, "CL 07-26", "B")->net, -2);
  EXPECT_EQ(position(e, "CL 07-26", "B")->entry_ts, kT0);

  // The same stale snapshot arriving live is applied.
  EXPECT_TRUE(reconcile_position(e, "ES 06-26", "A", 0, 0.0, kT0.plus(std::chrono::seconds(19))));
  EXPECT_EQ(position(e, "ES 06-26", "A"), nullptr);
}

TEST(RoundTripRehydrate, ReadFailuresAreLoggedAndStartUpGoesOn) {
  {
    JournalDir j;
    j.snapshot("A", "NQ 06-26", 1, 100.0, 0);
    j.exec("DROP TABLE fills");
    RoundTripEngine e;
    rehydrate_warning(
        j, e, {kFillsUnread, "CoreHandle: newest_fill_ts_per_key failed (applying snapshots ungated): "});
    EXPECT_EQ(position(e, "NQ 06-26", "A")->net, 1);  // snapshots still applied, ungated
  }
  {
    JournalDir j;
    j.fill({'+', 1, 100, 10}, "NQ 06-26", "A");
    j.exec("DROP TABLE position_snapshots");
    RoundTripEngine e;
    rehydrate_warning(j, e, {"CoreHandle: applying position snapshots failed (continuing): "});
    EXPECT_EQ(position(e, "NQ 06-26", "A")->net, 1);
  }
}

// One row that cannot be read costs that row alone, whether the replay streams the fills or sorts
// them: the warning names it, and every other fill and snapshot is in the engine.
TEST(RoundTripRehydrate, AnUnreadableRowIsSkippedAndNamed) {
  struct Case {
    const char* name;
    const char* damage;
    bool out_of_order;  // stored out of time order: the sorted read
  } cases[] = {
      {"size", "UPDATE fills SET size = -1 WHERE fill_id = 'f2900'", false},
      {"price", "UPDATE fills SET price = 'high' WHERE fill_id = 'f2900'", false},
      {"side", "UPDATE fills SET side = CAST(x'ff' AS TEXT) WHERE fill_id = 'f2900'", false},
      {"instrument stored as bytes",
       "UPDATE fills SET instrument = CAST(instrument AS BLOB) WHERE fill_id = 'f2900'", false},
      {"size stored as a real", "UPDATE fills SET size = 1.5 WHERE fill_id = 'f2900'", false},
      {"time text", "UPDATE fills SET timestamp = timestamp || 'x' WHERE fill_id = 'f2900'", false},
      {"time", "UPDATE fills SET timestamp = '-0001-12-31T23:59:00+00:00' WHERE fill_id = 'f2900'", false},
      {"time, sorted read",
       "UPDATE fills SET timestamp = '-0001-12-31T23:59:00+00:00' WHERE fill_id = 'f2900'", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JournalDir j;
    j.exec("BEGIN");
    for (int i = 0; i < 3000; ++i) {
      const std::string id = "f" + std::to_string(i);
      j.fill({i % 2 == 0 ? '+' : '-', 1, 100, i, id.c_str()}, "NQ 06-26", "A");
    }
    j.fill({'+', 1, 100, c.out_of_order ? -5 : 4000, "open"}, "ES 06-26", "A");
    j.exec("COMMIT");
    j.snapshot("A", "CL 07-26", 2, 70.0, 0);
    j.snapshot("A", "GC 08-26", -1, 2000.0, 0);
    j.exec("UPDATE position_snapshots SET ts = '-0001-12-31T23:59:00+00:00' WHERE instrument = 'GC 08-26'");
    j.exec(c.damage);

    velto_log::testing::Capture cap;
    RoundTripEngine e = rehydrated_engine(j.store);
    EXPECT_TRUE(cap.messages(velto_log::Level::Warn, "app_lib::core").empty());
    const auto skipped = cap.messages(velto_log::Level::Warn, "qz_core::store");
    ASSERT_EQ(skipped.size(), 2u);
    EXPECT_TRUE(skipped[0].starts_with("store: skipping unreadable fill f2900: column ")) << skipped[0];
    EXPECT_TRUE(
        skipped[1].starts_with("store: skipping unreadable position snapshot of GC 08-26 (…): column 4 (ts)"))
        << skipped[1];
    // Without f2900 (a buy), the sell after it opens a short that the last sell leaves at 1.
    EXPECT_EQ(position(e, "NQ 06-26", "A")->net, -1);
    EXPECT_EQ(position(e, "ES 06-26", "A")->net, 1);
    EXPECT_EQ(position(e, "CL 07-26", "A")->net, 2);
    EXPECT_EQ(position(e, "GC 08-26", "A"), nullptr);
    EXPECT_EQ(e.seen_fill_ids.size(), 3000u);
  }
}

// ---- The replay against the straightforward path -------------------------------------------

namespace {

// The rebuild done the plain way: SQLite sorts the fills, every fill goes through apply_fill, the
// newest fill per pair comes from the journal's own grouping.
RehydrateSummary reference_rehydrate(RoundTripEngine& e, store::Store& s) {
  RehydrateSummary summary;
  auto fills = s.with_lock([](store::Connection& c) {
    return store::query_rows(c,
                             "SELECT fill_id, instrument, account, side, size, price, timestamp FROM fills "
                             "ORDER BY timestamp ASC, fill_id ASC",
                             {}, [](const store::Statement& r) -> velto_base::Result<Fill> {
                               Fill f;
                               f.fill_id = VELTO_TRY(r.text(0));
                               f.instrument = VELTO_TRY(r.text(1));
                               f.account = VELTO_TRY(r.text(2));
                               f.side = VELTO_TRY(r.text(3)) == "sell" ? Side::Sell : Side::Buy;
                               f.size = VELTO_TRY(r.u32(4));
                               f.price = VELTO_TRY(r.real(5));
                               f.timestamp = VELTO_TRY(r.instant(6));
                               return f;
                             });
  });
  EXPECT_TRUE(fills) << fills.error().chain();
  for (const Fill& f : *fills)
    apply_fill(e, f);
  summary.fills = fills->size();
  std::map<std::pair<std::string, std::string>, velto_time::Instant> newest;
  auto times = store::newest_fill_ts_per_key(s);
  EXPECT_TRUE(times);
  for (auto& n : *times)
    newest.emplace(std::pair{n.account, n.instrument}, n.ts);
  auto snapshots = store::list_position_snapshots(s);
  for (const auto& row : *snapshots) {
    if (auto it = newest.find({row.account, row.instrument}); it != newest.end() && row.ts < it->second) {
      ++summary.stale;
      continue;
    }
    summary.snapshots += reconcile_position(e, row.instrument, row.account, row.net, row.avg_price, row.ts);
  }
  return summary;
}

// A few thousand fills over 3 accounts and 4 instruments, each pair walking its own position
// through opens, scale-ins, partial exits, exact closes and flips, with runs of equal time stamps
// and some fills the engine ignores; plus snapshots, stale and fresh, of traded and untraded pairs.
void generate_journal(JournalDir& j, bool shuffled) {
  std::mt19937 rng(shuffled ? 11 : 5);
  const std::vector<std::string> accounts = {"A-1", "B-2", "c-3"};
  const std::vector<std::string> instruments = {"NQ 06-26", "ES 06-26", "MNQ 06-26", "CL 07-26"};
  std::map<std::pair<int, int>, std::int64_t> net;
  std::vector<Fill> fills;
  velto_time::Instant t = kT0;
  for (int n = 0; n < 3000; ++n) {
    const int a = static_cast<int>(rng() % accounts.size()), i = static_cast<int>(rng() % instruments.size());
    std::int64_t& pos = net[{a, i}];
    std::uint32_t size = 1 + rng() % 4;
    bool buy = rng() % 2 == 0;
    if (pos != 0) {
      switch (rng() % 4) {
        case 0:  // scale in
          buy = pos > 0;
          break;
        case 1:  // exactly flat
          size = static_cast<std::uint32_t>(pos > 0 ? pos : -pos);
          buy = pos < 0;
          break;
        default:  // reduce or flip
          buy = pos < 0;
      }
    }
    if (rng() % 50 == 0) size = 0;  // ignored by the engine, still stored
    pos += buy ? size : -static_cast<std::int64_t>(size);
    if (rng() % 5 != 0) t = t.plus(std::chrono::milliseconds(1 + rng() % 900));  // else the same instant
    fills.push_back(Fill{"id-" + std::to_string(rng() % 100000) + "-" + std::to_string(n), instruments[i],
                         accounts[a], buy ? Side::Buy : Side::Sell, size, 100.0 + (rng() % 400) * 0.25, t});
  }
  if (shuffled) std::shuffle(fills.begin(), fills.end(), rng);
  j.exec("BEGIN");  // one commit for the lot, not one per fill
  for (const Fill& f : fills)
    ASSERT_TRUE(store::insert_fill(j.store, f));
  j.exec("COMMIT");
  if (shuffled) {
    // Stamps in other forms than the journal's own: their bytes, not their instants, order them.
    j.exec("UPDATE fills SET timestamp = replace(timestamp, '+00:00', 'Z') WHERE rowid % 7 = 0");
  }
  for (int n = 0; n < 40; ++n) {
    const Fill& f = fills[rng() % fills.size()];
    const bool untraded = n % 4 == 0;
    const velto_time::Instant ts = n % 3 == 0 ? kT0 : t.plus(std::chrono::seconds(n));
    ASSERT_TRUE(store::upsert_position_snapshot(j.store, untraded ? "SNAP-" + std::to_string(n) : f.account,
                                                f.instrument, static_cast<std::int64_t>(rng() % 7) - 3,
                                                f.price, ts));
  }
}

}  // namespace

TEST(RoundTripRehydrate, SameEngineAsTheStraightforwardPath) {
  for (bool shuffled : {false, true}) {
    SCOPED_TRACE(shuffled ? "stored out of time order" : "stored in time order");
    JournalDir j;
    generate_journal(j, shuffled);

    RoundTripEngine expected = engine_new(default_roots());
    const RehydrateSummary expected_summary = reference_rehydrate(expected, j.store);
    ASSERT_GT(expected_summary.stale, 0u);
    ASSERT_GT(expected_summary.snapshots, 0u);

    RoundTripEngine e = engine_new(default_roots());
    EXPECT_EQ(rehydrate(e, j.store), expected_summary);
    EXPECT_EQ(e.positions, expected.positions);
    EXPECT_EQ(e.seen_fill_ids, expected.seen_fill_ids);
    EXPECT_FALSE(e.positions.empty());

    // The list itself in the journal's order, and the newest fill per pair from it.
    auto ordered = j.store.with_lock([](store::Connection& c) {
      return store::query_rows(c, "SELECT fill_id FROM fills ORDER BY timestamp ASC, fill_id ASC", {},
                               [](const store::Statement& r) { return r.text(0); });
    });
    auto listed = store::list_fills(j.store);
    ASSERT_TRUE(listed);
    std::vector<std::string> ids;
    for (const Fill& f : *listed)
      ids.push_back(f.fill_id);
    EXPECT_EQ(ids, *ordered);
  }
}
