#include <gtest/gtest.h>

#include "velto_testing/temp_dir.hpp"
#include "velto_time/local_time.hpp"

using namespace velto_time;
using velto_testing::ScopedEnv;

namespace {
std::int64_t utc(std::int64_t y, unsigned mo, unsigned d, unsigned h, unsigned mi = 0, unsigned s = 0) {
  return civil_to_unix(y, mo, d, h, mi, s);
}
}  // namespace

TEST(LocalTime, WallClockAndOffset) {
  struct Case {
    const char* tz;
    std::int64_t at;
    const char* wall;
    std::int32_t offset;
  } cases[] = {
      {"UTC", utc(2025, 1, 31, 9, 30, 15), "2025-01-31 09:30:15", 0},
      {"Etc/GMT-1", utc(2025, 1, 31, 23, 59, 59), "2025-02-01 00:59:59", 3600},
      {"Etc/GMT+5", utc(2025, 3, 1, 2), "2025-02-28 21:00:00", -5 * 3600},
      // Sao Paulo 2018: summer time until 18 February, from 4 November
      {"America/Sao_Paulo", utc(2018, 2, 18, 1, 59, 59), "2018-02-17 23:59:59", -7200},
      {"America/Sao_Paulo", utc(2018, 2, 18, 2), "2018-02-17 23:00:00", -10800},
      {"America/Sao_Paulo", utc(2018, 11, 4, 3), "2018-11-04 01:00:00", -7200},
  };
  for (const auto& c : cases) {
    ScopedEnv tz("TZ", c.tz);
    auto local = to_local(Instant{c.at, 7});
    ASSERT_TRUE(local) << c.tz;
    EXPECT_EQ(local->offset_secs, c.offset) << c.tz << " " << c.wall;
    EXPECT_EQ(local->civil.nanos, 7u);
    EXPECT_EQ(format_local(Instant{c.at, 0}, "%Y-%m-%d %H:%M:%S"), c.wall) << c.tz;
  }
}

TEST(LocalTime, LocalDateFollowsTheZone) {
  Instant late{utc(2026, 3, 14, 23, 30), 0};
  {
    ScopedEnv tz("TZ", "UTC");
    EXPECT_EQ(local_date(late), (CivilDate{2026, 3, 14}));
  }
  {
    ScopedEnv tz("TZ", "Etc/GMT-2");
    EXPECT_EQ(local_date(late), (CivilDate{2026, 3, 15}));
  }
}

// Midnight skipped (clocks forward at 00:00) or repeated (clocks back at 01:00 to 00:00).
TEST(LocalTime, WallTimesThatOccurNoneOnceOrTwice) {
  struct Case {
    const char* tz;
    CivilDate day;
    std::vector<std::int64_t> instants;
    std::optional<std::int64_t> gap_end;
  } cases[] = {
      {"Etc/GMT-2", {2026, 3, 15}, {utc(2026, 3, 14, 22)}, std::nullopt},
      {"America/Sao_Paulo", {2018, 11, 4}, {}, utc(2018, 11, 4, 3)},
      {"America/Sao_Paulo", {2018, 2, 18}, {utc(2018, 2, 18, 3)}, std::nullopt},
      {"America/Havana", {2018, 3, 11}, {}, utc(2018, 3, 11, 5)},
      {"America/Havana", {2018, 11, 4}, {utc(2018, 11, 4, 4), utc(2018, 11, 4, 5)}, std::nullopt},
      {"Asia/Beirut", {2018, 3, 25}, {}, utc(2018, 3, 24, 22)},
      {"Asia/Beirut", {2018, 10, 28}, {utc(2018, 10, 27, 22)}, std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnv tz("TZ", c.tz);
    EXPECT_EQ(local_to_unix(c.day.year, c.day.month, c.day.day, 0, 0, 0), c.instants) << c.tz;
    EXPECT_EQ(local_gap_end(c.day.year, c.day.month, c.day.day, 0, 0, 0), c.gap_end) << c.tz;
  }
  // The repeated hour of Sao Paulo's 2018 autumn change.
  ScopedEnv tz("TZ", "America/Sao_Paulo");
  EXPECT_EQ(local_to_unix(2018, 2, 17, 23, 30, 0),
            (std::vector<std::int64_t>{utc(2018, 2, 18, 1, 30), utc(2018, 2, 18, 2, 30)}));
}

TEST(LocalTime, NextDay) {
  EXPECT_EQ(next_day({2024, 2, 28}), (CivilDate{2024, 2, 29}));
  EXPECT_EQ(next_day({2023, 2, 28}), (CivilDate{2023, 3, 1}));
  EXPECT_EQ(next_day({1999, 12, 31}), (CivilDate{2000, 1, 1}));
  EXPECT_LT((CivilDate{2025, 12, 31}), (CivilDate{2026, 1, 1}));
}
