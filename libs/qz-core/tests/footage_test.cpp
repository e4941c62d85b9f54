#include <gtest/gtest.h>

#include "qz_core/footage.hpp"
#include "velto_log/log.hpp"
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

// ---- source metadata and aliases ----

namespace {

SourceMeta window_meta(std::optional<std::string> process, std::optional<std::string> title) {
  SourceMeta m;
  m.source_id = "window:42";
  m.kind = SavedKind::Window;
  m.process_name = std::move(process);
  m.title = std::move(title);
  return m;
}

SourceMeta monitor_meta(std::optional<std::string> path, std::optional<std::uint64_t> index,
                        std::optional<std::string> name = std::nullopt) {
  SourceMeta m;
  m.source_id = "monitor-2";
  m.kind = SavedKind::Monitor;
  m.monitor_path = std::move(path);
  m.monitor_index = index;
  m.monitor_name = std::move(name);
  return m;
}

SourceAlias window_alias(std::string id, std::optional<std::string> process,
                         std::optional<std::string> keyword, std::string nickname = "nick") {
  SourceAlias a;
  a.id = std::move(id);
  a.kind = SavedKind::Window;
  a.process_name = std::move(process);
  a.keyword = std::move(keyword);
  a.nickname = std::move(nickname);
  return a;
}

SourceAlias monitor_alias(std::string id, std::optional<std::string> path, std::optional<std::uint64_t> index,
                          std::string nickname = "nick") {
  SourceAlias a;
  a.id = std::move(id);
  a.kind = SavedKind::Monitor;
  a.monitor_path = std::move(path);
  a.monitor_index = index;
  a.nickname = std::move(nickname);
  return a;
}

}  // namespace

TEST(SourceMeta, WrittenCompactInKeyOrderAndReadBack) {
  velto_testing::TempDir dir;
  SourceMeta win = window_meta("chrome.exe", "Chart \"ES\"");
  ASSERT_TRUE(write_source_meta(dir / "s/window-42", win));
  EXPECT_EQ(velto_testing::read_file(dir / "s/window-42/source.json"),
            R"({"source_id":"window:42","kind":"window","process_name":"chrome.exe","title":"Chart \"ES\"",)"
            R"("monitor_index":null,"monitor_name":null,"monitor_path":null})");
  EXPECT_EQ(read_source_meta(dir / "s/window-42"), win);

  SourceMeta mon = monitor_meta("randr:DP-1", 18446744073709551615ULL, "Dell");
  ASSERT_TRUE(write_source_meta(dir / "s/window-42", mon));  // replaces the file whole
  EXPECT_EQ(velto_testing::read_file(dir / "s/window-42/source.json"),
            R"({"source_id":"monitor-2","kind":"monitor","process_name":null,"title":null,)"
            R"("monitor_index":18446744073709551615,"monitor_name":"Dell","monitor_path":"randr:DP-1"})");
  EXPECT_EQ(read_source_meta(dir / "s/window-42"), mon);

  velto_testing::write_file(dir / "file", "x");
  auto failed = write_source_meta(dir / "file/sub", win);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "create " + (dir / "file/sub").string());
}

TEST(SourceMeta, ReadingFailuresReadAsNone) {
  struct Case {
    const char* name;
    std::optional<std::string> bytes;  // nullopt: no file
    bool readable;
  } cases[] = {
      {"no file", std::nullopt, false},
      {"missing optional keys", R"({"source_id":"monitor-1","kind":"monitor","monitor_index":1})", true},
      {"kind not one of the two", R"({"source_id":"monitor-1","kind":"screen"})", false},
      {"kind missing", R"({"source_id":"monitor-1"})", false},
      {"repeated key", R"({"source_id":"a","source_id":"a","kind":"window"})", false},
      {"torn", R"({"source_id":"monitor-1","ki)", false},
      {"not UTF-8", "{\"source_id\":\"monitor-\xFF\",\"kind\":\"monitor\"}", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    velto_testing::TempDir dir;
    if (c.bytes) velto_testing::write_file(dir / "source.json", *c.bytes);
    velto_log::testing::Capture cap;
    EXPECT_EQ(read_source_meta(dir.path()).has_value(), c.readable) << c.name;
    EXPECT_TRUE(cap.events().empty()) << c.name;
  }
  velto_testing::TempDir dir;
  velto_testing::write_file(dir / "source.json", R"({"source_id":"monitor-1","kind":"monitor"})");
  auto meta = read_source_meta(dir.path());
  ASSERT_TRUE(meta);
  EXPECT_FALSE(meta->monitor_name);
}

TEST(SourceAliases, WindowMatching) {
  const std::string title = "Chart – ES 03-26";
  struct Case {
    const char* name;
    SourceMeta meta;
    std::vector<SourceAlias> aliases;
    const char* winner;  // alias id, or nullptr
  } cases[] = {
      {"the longer keyword wins",
       window_meta("chrome.exe", title),
       {window_alias("es", "chrome.exe", "es"), window_alias("chart", "chrome.exe", "chart")},
       "chart"},
      {"equal length: the first listed",
       window_meta("chrome.exe", title),
       {window_alias("lower", "chrome.exe", "chart"), window_alias("upper", "chrome.exe", "CHART")},
       "lower"},
      {"an empty keyword never matches",
       window_meta("chrome.exe", title),
       {window_alias("e", "chrome.exe", "")},
       nullptr},
      {"no keyword never matches",
       window_meta("chrome.exe", title),
       {window_alias("n", "chrome.exe", std::nullopt)},
       nullptr},
      {"process compared exactly",
       window_meta("chrome.exe", title),
       {window_alias("c", "Chrome.exe", "chart")},
       nullptr},
      {"absent process matches only absent",
       window_meta(std::nullopt, title),
       {window_alias("p", "chrome.exe", "chart"), window_alias("none", std::nullopt, "es")},
       "none"},
      {"absent process alias does not match a present one",
       window_meta("chrome.exe", title),
       {window_alias("none", std::nullopt, "es")},
       nullptr},
      {"monitor aliases play no part for windows",
       window_meta("chrome.exe", title),
       {monitor_alias("m", std::nullopt, std::nullopt)},
       nullptr},
      {"missing title is empty text",
       window_meta("chrome.exe", std::nullopt),
       {window_alias("c", "chrome.exe", "chart")},
       nullptr},
      {"full Unicode lower-casing", window_meta("x", "STRASSE ÉTÉ"), {window_alias("u", "x", "été")}, "u"},
  };
  for (const auto& c : cases) {
    const SourceAlias* got = find_source_alias(c.meta, c.aliases);
    if (c.winner) {
      ASSERT_NE(got, nullptr) << c.name;
      EXPECT_EQ(got->id, c.winner) << c.name;
    } else {
      EXPECT_EQ(got, nullptr) << c.name;
    }
  }
}

TEST(SourceAliases, MonitorMatching) {
  struct Case {
    const char* name;
    SourceMeta meta;
    std::vector<SourceAlias> aliases;
    const char* winner;
  } cases[] = {
      {"a path that differs does not match; one without a path goes by index",
       monitor_meta("P", 2),
       {monitor_alias("q2", "Q", 2), monitor_alias("none2", std::nullopt, 2)},
       "none2"},
      {"same path, whatever the index", monitor_meta("P", 2), {monitor_alias("p7", "P", 7)}, "p7"},
      {"meta without a path: paths play no part",
       monitor_meta(std::nullopt, 2),
       {monitor_alias("q2", "Q", 2)},
       "q2"},
      {"meta without a path, other index",
       monitor_meta(std::nullopt, 2),
       {monitor_alias("q3", "Q", 3)},
       nullptr},
      {"both indexes absent match",
       monitor_meta(std::nullopt, std::nullopt),
       {monitor_alias("x", std::nullopt, 1), monitor_alias("none", "Q", std::nullopt)},
       "none"},
      {"the first in list order",
       monitor_meta("P", 2),
       {monitor_alias("a", "P", 1), monitor_alias("b", "P", 2)},
       "a"},
      {"window aliases play no part for monitors",
       monitor_meta(std::nullopt, std::nullopt),
       {window_alias("w", std::nullopt, "x")},
       nullptr},
  };
  for (const auto& c : cases) {
    const SourceAlias* got = find_source_alias(c.meta, c.aliases);
    if (c.winner) {
      ASSERT_NE(got, nullptr) << c.name;
      EXPECT_EQ(got->id, c.winner) << c.name;
    } else {
      EXPECT_EQ(got, nullptr) << c.name;
    }
  }
}

TEST(SourceAliases, Label) {
  SourceMeta win = window_meta("chrome.exe", "Chart – ES");
  SourceMeta mon = monitor_meta("P", 2, "Dell U2720Q");
  struct Case {
    const char* name;
    const SourceMeta* meta;
    std::vector<SourceAlias> aliases;
    const char* label;
  } cases[] = {
      {"nickname, untrimmed",
       &win,
       {window_alias("a", "chrome.exe", "chart", " Main chart ")},
       " Main chart "},
      {"blank nickname falls back to the title",
       &win,
       {window_alias("a", "chrome.exe", "chart", "  ")},
       "Chart – ES"},
      {"monitor name", &mon, {monitor_alias("a", "P", 2, "\u00A0")}, "Dell U2720Q"},
      {"no metadata: the fallback", nullptr, {monitor_alias("a", "P", 2, "Left")}, "monitor-2"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(source_label(c.meta, c.aliases, "monitor-2"), c.label) << c.name;

  SourceMeta blank = window_meta("x", " \t");
  EXPECT_EQ(source_label(&blank, {}, "window:42"), "window:42");
  SourceMeta unnamed = monitor_meta("P", 2, std::nullopt);
  EXPECT_EQ(source_label(&unnamed, {}, "monitor-2"), "monitor-2");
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

  std::vector<SourceAlias> aliases = {monitor_alias("a", "P", 1, "Main"),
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
