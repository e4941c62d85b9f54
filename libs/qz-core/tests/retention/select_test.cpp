#include "qz_core/retention/retention.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "retention/support.hpp"
#include "velto_log/log.hpp"

using namespace qz_core;
using namespace qz_core::retention;
using namespace retention_test;
using namespace std::chrono_literals;
using velto_log::Level;
using velto_log::testing::Capture;

TEST(RetentionSelect, AgeAndCutoffBoundaries) {
  const auto week = std::chrono::seconds(7 * 86400);
  const Instant cutoff = before_now(30 * 24h);
  struct Case {
    const char* name;
    Instant modified;
    bool chosen;
  } cases[] = {
      {"exactly the maximum age is kept", before_now(week), false},
      {"one nanosecond older is chosen", before_now(week + 1ns), true},
      {"younger is kept", before_now(week - 1ns), false},
      {"written in the future is never chosen by age", kNow.plus(1000h), false},
  };
  for (const auto& c : cases) {
    RetentionEntry e{"/s/a/m/seg_000001.mp4", "a", 10, c.modified, false};
    EXPECT_EQ(select_victims({&e, 1}, age_only(week), {}, kNow).size(), c.chosen ? 1u : 0u) << c.name;
  }

  // At the cutoff a file is protected; a nanosecond before it, the age rule takes it.
  RetentionProtection p;
  p.cutoff = cutoff;
  RetentionEntry at{"/s/a/m/seg_000001.mp4", "a", 10, cutoff, false};
  RetentionEntry just_before{"/s/a/m/seg_000002.mp4", "a", 10, cutoff.minus(1ns), false};
  std::vector<RetentionEntry> both = {at, just_before};
  EXPECT_THAT(select_victims(both, age_only(week), p, kNow), testing::ElementsAre(just_before.path));

  // The active session is protected whatever its age; pinned files too.
  p = {};
  p.active_session = "a";
  RetentionEntry other{"/s/b/m/seg_000001.mp4", "b", 10, before_now(1000h), false};
  RetentionEntry pinned{"/s/c/m/seg_000001.mp4", "c", 10, before_now(1000h), true};
  std::vector<RetentionEntry> three = {just_before, other, pinned};
  EXPECT_THAT(select_victims(three, age_only(week), p, kNow), testing::ElementsAre(other.path));

  // Pending ranges protect their last-write times, both ends included.
  p = {};
  p.pending = {{before_now(100h), before_now(90h)}, {before_now(50h), before_now(40h)}};
  std::vector<RetentionEntry> around;
  for (auto d : {101h, 100h, 95h, 90h, 89h, 49h, 39h})
    around.push_back({fmt::format("/s/a/m/{}.mp4", d.count()), "a", 1, before_now(d), false});
  EXPECT_THAT(select_victims(around, age_only(std::chrono::seconds(1)), p, kNow),
              testing::ElementsAre("/s/a/m/101.mp4", "/s/a/m/89.mp4", "/s/a/m/39.mp4"));
}

TEST(RetentionSelect, SizeRuleEvictsOldestDownToTheHeadroom) {
  // Cap 10 GiB, 4 GiB protected (the active session), 8 GiB evictable in 1 GiB files: the two
  // oldest go, leaving 6 GiB of evictable footage.
  std::vector<RetentionEntry> entries;
  for (int i = 0; i < 4; ++i)
    entries.push_back(
        {fmt::format("/s/live/m/p{}.mp4", i), "live", kGiB, before_now(std::chrono::hours(i)), false});
  for (int i = 0; i < 8; ++i)  // listed newest first, so the result's order is the scan's
    entries.push_back(
        {fmt::format("/s/old/m/e{}.mp4", i), "old", kGiB, before_now(std::chrono::hours(20 - i)), false});
  RetentionProtection p;
  p.active_session = "live";
  EXPECT_THAT(select_victims(entries, cap_only(10 * kGiB), p, kNow),
              testing::ElementsAre("/s/old/m/e0.mp4", "/s/old/m/e1.mp4"));

  // Just under the headroom nothing goes; one byte over, the oldest goes.
  EXPECT_TRUE(select_victims(entries, cap_only(12 * kGiB), p, kNow).empty());
  EXPECT_THAT(select_victims(entries, cap_only(12 * kGiB - 1), p, kNow),
              testing::ElementsAre("/s/old/m/e0.mp4"));

  // Files the age rule chose count no more: here age takes e0 to e2, and the size rule only e3.
  settings::RetentionPolicy both{std::chrono::seconds(18 * 3600 - 1), 8 * kGiB};
  EXPECT_THAT(
      select_victims(entries, both, p, kNow),
      testing::ElementsAre("/s/old/m/e0.mp4", "/s/old/m/e1.mp4", "/s/old/m/e2.mp4", "/s/old/m/e3.mp4"));
}

TEST(RetentionSelect, ProtectedAtTheCapStopsTheSizeRuleOnly) {
  std::vector<RetentionEntry> entries = {
      {"/s/live/m/p.mp4", "live", 10 * kGiB, kNow, false},
      {"/s/old/m/aged.mp4", "old", kGiB, before_now(1000h), false},
      {"/s/old/m/fresh.mp4", "old", kGiB, before_now(1h), false},
  };
  RetentionProtection p;
  p.active_session = "live";
  Capture cap;
  EXPECT_THAT(
      select_victims(entries, settings::RetentionPolicy{std::chrono::seconds(86400), 10 * kGiB}, p, kNow),
      testing::ElementsAre("/s/old/m/aged.mp4"));
  EXPECT_THAT(
      cap.messages(Level::Warn, kTarget),
      testing::ElementsAre("retention: protected footage (10737418240 bytes) alone meets/exceeds the size "
                           "cap (10737418240 bytes); not evicting in-age footage (it can't bring usage under "
                           "the cap)"));
}

TEST(RetentionSelect, TiesGoInPathOrderComponentByComponent) {
  // "s/..." comes before "s-x/..." by components, though '-' sorts before '/' as bytes.
  std::vector<RetentionEntry> entries = {
      {"/r/s-x/m/seg_000001.mp4", "s-x", 10, before_now(1h), false},
      {"/r/s/m/seg_000001.mp4", "s", 10, before_now(1h), false},
      {"/r/s/m/seg_000000.mp4", "s", 10, kNow, false},
  };
  EXPECT_THAT(select_victims(entries, cap_only(20), {}, kNow), testing::ElementsAre("/r/s/m/seg_000001.mp4"));
  EXPECT_THAT(select_victims(entries, cap_only(10), {}, kNow),
              testing::ElementsAre("/r/s-x/m/seg_000001.mp4", "/r/s/m/seg_000001.mp4"));
}
