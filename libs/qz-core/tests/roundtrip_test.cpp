#include <gtest/gtest.h>

#include <limits>

#include "qz_core/roundtrip.hpp"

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
      {(std::int64_t{1} << 32) + 7, 7},  // low 32 bits
      {-((std::int64_t{1} << 32) + 7), 7},
      {std::numeric_limits<std::int64_t>::min(), 0},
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
