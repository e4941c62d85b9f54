#include <gtest/gtest.h>

#include "footage/source_support.hpp"
#include "qz_core/footage/scan.hpp"
#include "velto_log/log.hpp"
#include "velto_testing/temp_dir.hpp"

using namespace qz_core;
using namespace qz_core::footage;
using namespace source_support;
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

// ---- the scan ----

namespace {

namespace fs = std::filesystem;

std::string index_line(std::uint64_t seq, const Instant& start, const Instant& end) {
  return "{\"seq\":" + std::to_string(seq) + ",\"path\":\"seg.mp4\",\"start_ts\":\"" +
         velto_time::to_rfc3339(start) + "\",\"end_ts\":\"" + velto_time::to_rfc3339(end) + "\"}\n";
}

// Appends segments (seconds after the base time) to root/session/source/index.jsonl.
void add_segments(const fs::path& root, const std::string& session, const std::string& source,
                  std::vector<std::pair<double, double>> segs) {
  fs::path file = root / session / source / "index.jsonl";
  std::string text = fs::exists(file) ? velto_testing::read_file(file) : "";
  std::uint64_t seq = 1;
  for (auto [a, b] : segs)
    text += index_line(seq++, t(a), t(b));
  velto_testing::write_file(file, text);
}

std::vector<std::pair<double, double>> secs_of(const FootageSource& s) {
  std::vector<std::pair<double, double>> out;
  for (const auto& span : s.spans) {
    auto from_base = [](const Instant& i) {
      return static_cast<double>(i.secs - t(0).secs) + static_cast<double>(i.nanos) / 1e9;
    };
    out.emplace_back(from_base(span.start_ts), from_base(span.end_ts));
  }
  return out;
}

}  // namespace

TEST(ScanFootage, MissingEmptyAndUnlistableRoots) {
  velto_testing::TempDir dir;
  auto missing = scan_footage(dir / "sessions", t(0), t(100), {});
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  auto days = recorded_days(dir / "sessions");
  ASSERT_TRUE(days);
  EXPECT_TRUE(days->empty());

  fs::create_directory(dir / "sessions");
  EXPECT_TRUE(scan_footage(dir / "sessions", t(0), t(100), {})->empty());

  velto_testing::write_file(dir / "not-a-folder", "x");
  auto bad = scan_footage(dir / "not-a-folder", t(0), t(100), {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "read sessions_root");
  EXPECT_EQ(recorded_days(dir / "not-a-folder").error().message(), "read sessions_root");
}

TEST(ScanFootage, WindowSpansAndOrder) {
  velto_testing::TempDir dir;
  fs::path root = dir / "sessions";
  // Session B is made first, so it is likely listed first; its footage is later.
  add_segments(root, "B", "monitor-1", {{1000, 1004}, {1004, 1008}});
  add_segments(root, "A", "monitor-1", {{0, 4}, {12.9, 16}, {25, 29}});
  add_segments(root, "A", "window:7", {{-4, 0}, {100, 104}});  // ends at `from`; starts at `until`
  add_segments(root, "A", "audio-mic", {{50, 54}});

  auto got = scan_footage(root, t(0), t(100), {});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);  // window:7 has nothing strictly inside the window
  EXPECT_EQ((*got)[0].source_id, "audio-mic");
  EXPECT_EQ((*got)[1].source_id, "monitor-1");
  EXPECT_EQ(secs_of((*got)[1]), (std::vector<std::pair<double, double>>{{0, 16}, {25, 29}}));

  auto wide = scan_footage(root, t(-10), t(2000), {});
  ASSERT_TRUE(wide);
  ASSERT_EQ(wide->size(), 3u);
  const FootageSource& m1 = (*wide)[1];
  EXPECT_EQ(secs_of(m1), (std::vector<std::pair<double, double>>{{0, 16}, {25, 29}, {1000, 1008}}));
  EXPECT_EQ(m1.spans[0].session_id, "A");
  EXPECT_EQ(m1.spans[2].session_id, "B");
  EXPECT_EQ((*wide)[2].source_id, "window:7");

  // A span is made of the kept segments only and is not cut to the window.
  auto narrow = scan_footage(root, t(14), t(15), {});
  ASSERT_TRUE(narrow);
  ASSERT_EQ(narrow->size(), 1u);
  ASSERT_EQ(narrow->at(0).spans.size(), 1u);
  EXPECT_EQ(narrow->at(0).spans[0], (FootageSpan{"A", t(12.9), t(16)}));
  EXPECT_FALSE((*narrow)[0].label);

  auto sessions = group_sessions(*wide);
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0], (FootageSession{"A", t(-4), t(104), 3}));
  EXPECT_EQ(sessions[1], (FootageSession{"B", t(1000), t(1008), 1}));
}

TEST(ScanFootage, LabelsFromAnySessionsMetadata) {
  velto_testing::TempDir dir;
  fs::path root = dir / "sessions";
  add_segments(root, "old", "monitor-1", {{-5000, -4996}});
  ASSERT_TRUE(write_source_meta(root / "old" / "monitor-1", monitor_meta("P", 1, "Left screen")));
  add_segments(root, "new", "monitor-1", {{0, 4}});
  add_segments(root, "new", "window:9", {{0, 4}});
  // source.json but no index: still gives the label of the same source in other sessions
  ASSERT_TRUE(write_source_meta(root / "older" / "window:9", window_meta("x", "Chart – ES")));

  auto got = scan_footage(root, t(-1), t(10), {});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].label, "Left screen");
  EXPECT_EQ((*got)[1].label, "Chart – ES");

  std::vector<settings::SourceAlias> aliases = {monitor_alias("a", "P", 1, "Main"),
                                                window_alias("b", "x", "es", "ES chart")};
  got = scan_footage(root, t(-1), t(10), aliases);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[0].label, "Main");
  EXPECT_EQ((*got)[1].label, "ES chart");
}

TEST(ScanFootage, DamageBelowTheRootCostsOnlyTheDamagedPart) {
  velto_testing::TempDir dir;
  fs::path root = dir / "sessions";
  add_segments(root, "S", "monitor-1", {{0, 4}});
  velto_testing::write_file(root / "S" / ".pinned", "");
  velto_testing::write_file(root / "stray-file", "");
  fs::create_directories(root / "S" / "monitor-2" / "index.jsonl");  // a folder where the index should be
  fs::create_directories(root / "S" / "monitor-3");                  // no index at all
  velto_testing::write_file(root / "S" / "monitor-4" / "index.jsonl",
                            index_line(1, t(1), t(5)) + "{torn\n" + index_line(3, t(5), t(9)));
  // Links are not followed, neither to sessions nor to sources.
  add_segments(dir / "elsewhere", "T", "monitor-9", {{0, 4}});
  fs::create_directory_symlink(dir / "elsewhere" / "T", root / "linked-session");
  fs::create_directory_symlink(dir / "elsewhere" / "T" / "monitor-9", root / "S" / "monitor-9");
  // A session folder whose name is not UTF-8 has the empty id.
  add_segments(root, "bad\xFFname", "monitor-5", {{0, 4}});

  velto_log::testing::Capture cap;
  auto got = scan_footage(root, t(-1), t(10), {});
  ASSERT_TRUE(got);
  std::vector<std::string> ids;
  for (const auto& s : *got)
    ids.push_back(s.source_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"monitor-1", "monitor-4", "monitor-5"}));
  EXPECT_EQ(secs_of((*got)[1]), (std::vector<std::pair<double, double>>{{1, 9}}));
  EXPECT_EQ((*got)[2].spans.at(0).session_id, "");

  fs::path bad_index = root / "S" / "monitor-2" / "index.jsonl";
  EXPECT_TRUE(cap.contains(velto_log::Level::Warn, "footage: skipping unreadable index " +
                                                       bad_index.string() + ": read " + bad_index.string() +
                                                       ": Is a directory"));
  EXPECT_EQ(cap.messages(velto_log::Level::Warn, "qz_core::footage").size(), 1u);
  EXPECT_EQ(cap.messages(velto_log::Level::Warn, "qz_core::index").size(), 1u);  // the torn line

  cap.clear();
  auto days = recorded_days(root);
  ASSERT_TRUE(days);
  EXPECT_EQ(cap.messages(velto_log::Level::Warn, "qz_core::footage").size(),
            1u);  // only the unreadable index
}

TEST(RecordedDays, LocalStartDaysAscending) {
  velto_testing::ScopedEnv tz("TZ", "Etc/GMT-2");  // UTC+2
  velto_testing::TempDir dir;
  fs::path root = dir / "sessions";
  auto write = [&](const char* session, const char* source, std::vector<std::pair<Instant, Instant>> segs) {
    std::string text;
    for (auto [a, b] : segs)
      text += index_line(1, a, b);
    velto_testing::write_file(root / session / source / "index.jsonl", text);
  };
  // 23:59:58 local on the 14th, ending after local midnight: counts for the 14th only.
  write("B", "monitor-1", {{at(2026, 3, 14, 21, 59, 58), at(2026, 3, 14, 22, 0, 2)}});
  // 22:30 UTC on the 15th is the 16th locally.
  write(
      "A", "monitor-1",
      {{at(2026, 3, 15, 22, 30), at(2026, 3, 15, 22, 30, 4)}, {at(2026, 3, 2, 8), at(2026, 3, 2, 8, 0, 4)}});
  write("A", "window:1", {{at(2026, 3, 2, 9), at(2026, 3, 2, 9, 0, 4)}});

  auto days = recorded_days(root);
  ASSERT_TRUE(days);
  EXPECT_EQ(*days, (std::vector<CivilDate>{{2026, 3, 2}, {2026, 3, 14}, {2026, 3, 16}}));

  velto_testing::ScopedEnv utc("TZ", "UTC");
  EXPECT_EQ(*recorded_days(root), (std::vector<CivilDate>{{2026, 3, 2}, {2026, 3, 14}, {2026, 3, 15}}));
}
