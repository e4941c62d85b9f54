#include <gtest/gtest.h>

#include "qz_core/footage.hpp"
#include "velto_testing/temp_dir.hpp"

using namespace qz_core;
using namespace qz_core::footage;
using velto_testing::ScopedEnv;
using velto_time::CivilDate;
using velto_time::Instant;

namespace {

Instant at(std::int64_t y, unsigned mo, unsigned d, unsigned h, unsigned mi = 0, unsigned s = 0,
           std::uint32_t ns = 0) {
  return Instant{velto_time::civil_to_unix(y, mo, d, h, mi, s), ns};
}

// Seconds (with a fraction) after 2026-03-15 10:00:00 UTC.
Instant t(double secs) {
  auto whole = static_cast<std::int64_t>(secs);
  auto ns = static_cast<std::uint32_t>((secs - static_cast<double>(whole)) * 1e9 + 0.5);
  return Instant{velto_time::civil_to_unix(2026, 3, 15, 10, 0, 0) + whole, ns};
}

Segment seg(std::uint64_t seq, double from, double to) {
  return Segment{seq, "seg.mp4", t(from), t(to)};
}

}  // namespace

TEST(FootageSpans, JoinGapAndOrder) {
  struct Case {
    const char* name;
    std::vector<Segment> segments;
    std::vector<std::pair<double, double>> spans;
  } cases[] = {
      {"back to back", {seg(1, 0, 4), seg(2, 4, 8)}, {{0, 8}}},
      {"gap of 8.9 s joins", {seg(1, 0, 4), seg(2, 12.9, 16)}, {{0, 16}}},
      {"gap of 9 s does not", {seg(1, 0, 4), seg(2, 13, 16)}, {{0, 4}, {13, 16}}},
      {"read order does not matter", {seg(2, 13, 16), seg(1, 0, 4), seg(3, 16, 20)}, {{0, 4}, {13, 20}}},
      {"an overlap joins and the later end wins", {seg(1, 0, 10), seg(2, 2, 5), seg(3, 9, 12)}, {{0, 12}}},
      {"one segment", {seg(1, 5, 9)}, {{5, 9}}},
      {"none", {}, {}},
  };
  for (const auto& c : cases) {
    std::vector<FootageSpan> want;
    for (auto [a, b] : c.spans)
      want.push_back(FootageSpan{"S", t(a), t(b)});
    EXPECT_EQ(spans_of("S", c.segments), want) << c.name;
  }
}

TEST(FootageDays, LocalDayRange) {
  struct Case {
    const char* tz;
    CivilDate day;
    Instant start, end;
  } cases[] = {
      {"UTC", {2026, 3, 15}, at(2026, 3, 15, 0), at(2026, 3, 16, 0)},
      {"Etc/GMT-2", {2026, 3, 15}, at(2026, 3, 14, 22), at(2026, 3, 15, 22)},  // UTC+2, no DST
      {"Etc/GMT+5", {2025, 12, 31}, at(2025, 12, 31, 5), at(2026, 1, 1, 5)},
      // Clocks forward at midnight: the day starts when they jump, and the day before ends there.
      {"America/Sao_Paulo", {2018, 11, 4}, at(2018, 11, 4, 3), at(2018, 11, 5, 2)},
      {"America/Sao_Paulo", {2018, 11, 3}, at(2018, 11, 3, 3), at(2018, 11, 4, 3)},
      {"Asia/Beirut", {2018, 3, 25}, at(2018, 3, 24, 22), at(2018, 3, 25, 21)},
      {"America/Havana", {2018, 3, 11}, at(2018, 3, 11, 5), at(2018, 3, 12, 4)},
      // Clocks back from 01:00 to 00:00: the earlier midnight, and a 25-hour day.
      {"America/Havana", {2018, 11, 4}, at(2018, 11, 4, 4), at(2018, 11, 5, 5)},
      {"America/Havana", {2018, 11, 3}, at(2018, 11, 3, 4), at(2018, 11, 4, 4)},
      {"UTC", {262143, 12, 31}, at(262143, 12, 31, 0), at(262143, 12, 31, 0)},  // the last date
  };
  for (const auto& c : cases) {
    ScopedEnv tz("TZ", c.tz);
    auto [start, end] = local_day_range(c.day);
    EXPECT_EQ(velto_time::to_rfc3339(start), velto_time::to_rfc3339(c.start)) << c.tz << " " << c.day.day;
    EXPECT_EQ(velto_time::to_rfc3339(end), velto_time::to_rfc3339(c.end)) << c.tz << " " << c.day.day;
  }
}

TEST(FootageSessions, GroupSessions) {
  auto span = [](const char* session, double a, double b) { return FootageSpan{session, t(a), t(b)}; };
  struct Case {
    const char* name;
    std::vector<FootageSource> sources;
    std::vector<FootageSession> sessions;
  } cases[] = {
      {"no sources", {}, {}},
      {"two sources of one session",
       {{"monitor-1", {span("S", 0, 1800)}, {}}, {"monitor-2", {span("S", 300, 2400)}, {}}},
       {{"S", t(0), t(2400), 2}}},
      {"two spans of one source count once",
       {{"monitor-1", {span("S", 0, 100), span("S", 200, 300)}, {}}},
       {{"S", t(0), t(300), 1}}},
      {"equal starts by session id, a prefix first",
       {{"monitor-1", {span("b", 0, 10), span("ab", 0, 5), span("a", 0, 7)}, {}}},
       {{"a", t(0), t(7), 1}, {"ab", t(0), t(5), 1}, {"b", t(0), t(10), 1}}},
      {"start decides over the id",
       {{"monitor-1", {span("a", 1, 10)}, {}}, {"window:5", {span("z", 0, 3)}, {}}},
       {{"z", t(0), t(3), 1}, {"a", t(1), t(10), 1}}},
      {"fractions of a second count",
       {{"m", {span("a", 0.5, 1), span("b", 0.25, 1)}, {}}},
       {{"b", t(0.25), t(1), 1}, {"a", t(0.5), t(1), 1}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(group_sessions(c.sources), c.sessions) << c.name;
}
