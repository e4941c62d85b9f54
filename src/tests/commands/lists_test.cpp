// The list transformations the commands share, case tables over plain values, and the session list
// against the row-by-row composition it replaces, over real footage folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/footage.hpp"
#include "commands/lists.hpp"
#include "commands/session_tree.hpp"
#include "qz_core/footage/scan.hpp"
#include "qz_core/retention/retention.hpp"
#include "time_support.hpp"
#include "velto_json/value.hpp"
#include "velto_testing/temp_dir.hpp"
#include "velto_time/time.hpp"

using namespace app::commands;

namespace {

namespace fs = std::filesystem;
using time_support::at;
using velto_time::Instant;

capture_layer::MonitorInfo monitor(std::uint64_t index, std::optional<std::string> path, std::int32_t x = 0) {
  return {.name = fmt::format("Monitor {}", index),
          .device_path = std::move(path),
          .index = index,
          .width = 1920,
          .height = 1080,
          .x = x,
          .y = 0};
}

capture_layer::WindowInfo window(std::int64_t hwnd, std::string title) {
  return {.title = std::move(title), .process_name = "chart.exe", .hwnd = hwnd, .width = 800, .height = 600};
}

template <class T>
std::string json_of(const std::vector<T>& items) {
  std::string out;
  velto_json::Writer w(out);
  w.begin_array();
  for (const auto& item : items)
    write_json(w, item);
  w.end_array();
  return out;
}

}  // namespace

TEST(CommandLists, TradovateAccountNamesKeepTheLiveOnes) {
  struct Case {
    std::string json;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      // Only a name; active false; archived true; active as a text; no name.
      {R"([{"name":"A1"},{"name":"A2","active":false},{"name":"A3","archived":true},)"
       R"({"name":"A4","active":"false"},{"id":5,"active":true}])",
       {"A1", "A4"}},
      {R"([{"name":"B1","active":true,"archived":false},{"name":7},{"name":null},"B2",[{"name":"B3"}]])",
       {"B1"}},
      {R"([{"name":"C1","archived":"true"},{"name":"C2","active":0}])", {"C1", "C2"}},
      {R"({"name":"D1"})", {}},
      {R"([])", {}},
  };
  for (const auto& c : cases) {
    const auto value = velto_json::parse_value(c.json);
    ASSERT_TRUE(value) << c.json;
    EXPECT_EQ(tradovate_account_names(*value), c.names) << c.json;
  }
}

TEST(CommandLists, WordsAndWideTexts) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"  NQ \t 5m\t\tchart  ", {"NQ", "5m", "chart"}},
      {" \t  ", {}},
      {"", {}},
      // No-break space and ideographic space are white space too; a lone invalid byte is not.
      {"ES\u00a0tick\u3000\xff", {"ES", "tick", "\xff"}},
      {"one", {"one"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(words_of(c.text), c.words) << c.text;

  const char16_t full[] = {u'D', u'I', u'S', u'P'};
  EXPECT_EQ(wide_text(full), u"DISP");
  const char16_t cut[] = {u'D', u'1', 0, u'x', 0};
  EXPECT_EQ(wide_text(cut), u"D1");
  const char16_t empty[] = {0, u'x'};
  EXPECT_EQ(wide_text(empty), u"");
}

TEST(CommandLists, SourceIdLists) {
  const std::vector<std::string> ids = {
      "monitor-1", "audio-desktop", "window:77", "audio-mic", "monitor-+2",
      "monitor-3", "monitor-x",     "audio",     "monitor-2", "monitor-18446744073709551616"};
  EXPECT_EQ(non_audio_ids(ids),
            (std::vector<std::string>{"monitor-1", "window:77", "monitor-+2", "monitor-3", "monitor-x",
                                      "audio", "monitor-2", "monitor-18446744073709551616"}));
  EXPECT_EQ(copy_texts(ids), ids);

  // Monitor 3 has no device path; "+2" reads as 2, so monitor 2 comes twice.
  const std::vector<capture_layer::MonitorInfo> live = {monitor(2, "edid:B"), monitor(1, "edid:A"),
                                                        monitor(3, std::nullopt)};
  EXPECT_EQ(monitor_paths_of_ids(ids, live),
            (std::vector<qz_core::store::MonitorPath>{{1, "edid:A"}, {2, "edid:B"}, {2, "edid:B"}}));
  EXPECT_TRUE(monitor_paths_of_ids(ids, {}).empty());

  const fs::path root = "/footage";
  const auto entries = live_source_entries(std::vector<std::string>{"monitor-1", "window:77"}, root, "s-1");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].source_id, "monitor-1");
  // The root is the raw-footage root; its sessions lie in "sessions".
  EXPECT_EQ(entries[0].index_path, root / "sessions" / "s-1" / "monitor-1" / "index.jsonl");
  EXPECT_EQ(entries[1].source_id, "window:77");
  EXPECT_EQ(entries[1].index_path.parent_path().parent_path(), root / "sessions" / "s-1");
  EXPECT_EQ(entries[1].index_path.filename(), "index.jsonl");
  EXPECT_EQ(entries[1].index_path.parent_path().filename().string().find(':'), std::string::npos);

  const std::vector<app::resume::ResolvedSource> resolved = {{"window:9", "Chart", true},
                                                             {"monitor-2", "Left", false}};
  EXPECT_EQ(resolved_ids(resolved), (std::vector<std::string>{"window:9", "monitor-2"}));
  EXPECT_EQ(resumed_sources(resolved),
            (std::vector<app::rehook::ResumedSource>{{"window:9", "Chart", "window"},
                                                     {"monitor-2", "Left", "monitor"}}));

  const std::vector<std::pair<std::string, velto_base::Error>> failures = {
      {"monitor-1", velto_base::Error("gone")}, {"audio-mic", velto_base::Error("busy")}};
  EXPECT_EQ(failed_relaunch_ids(failures), (std::vector<std::string>{"monitor-1", "audio-mic"}));
}

TEST(CommandLists, SourceRowsKeepTheirOrder) {
  const std::vector<capture_layer::MonitorInfo> monitors = {monitor(2, "edid:B", 1920),
                                                            monitor(1, std::nullopt)};
  const std::vector<capture_layer::WindowInfo> windows = {window(9, "NQ chart"), window(4, "ES ladder")};

  const auto placements = monitor_descriptors(monitors);
  ASSERT_EQ(placements.size(), 2u);
  EXPECT_EQ(placements[0], (qz_core::monitor_order::MonitorPlacement{"edid:B", 2, 1920, 0, 1080}));
  EXPECT_EQ(window_descriptors(windows), (std::vector<qz_core::monitor_order::WindowCandidate>{
                                             {"chart.exe", "NQ chart", 9}, {"chart.exe", "ES ladder", 4}}));

  qz_core::settings::SourceAlias nick;
  nick.id = "a-1";
  nick.kind = qz_core::settings::SavedKind::Window;
  nick.process_name = "chart.exe";
  nick.keyword = "ES";
  nick.nickname = "Ladder";
  const std::vector<qz_core::settings::SourceAlias> aliases = {nick};

  // An ordinal of a monitor that is gone adds no row.
  const std::vector<qz_core::monitor_order::MonitorOrdinal> order = {{1, 1}, {7, 2}, {2, 3}};
  EXPECT_EQ(json_of(monitor_rows(order, monitors, aliases)),
            R"([{"index":1,"name":"Monitor 1","width":1920,"height":1080,"nickname":null,"device_path":null,)"
            R"("ordinal":1},{"index":2,"name":"Monitor 2","width":1920,"height":1080,"nickname":null,)"
            R"("device_path":"edid:B","ordinal":3}])");
  EXPECT_EQ(json_of(window_rows(windows, aliases)),
            R"([{"hwnd":9,"title":"NQ chart","process_name":"chart.exe","width":800,"height":600,)"
            R"("nickname":null},{"hwnd":4,"title":"ES ladder","process_name":"chart.exe","width":800,)"
            R"("height":600,"nickname":"Ladder"}])");

  // A window that is no longer live, and a monitor that is not, keep their place without details.
  const std::vector<qz_core::monitor_order::SourceOrdinal> places = {
      {"window:4", 1}, {"monitor-2", 2}, {"window:5", 3}, {"monitor-8", 4}};
  EXPECT_EQ(
      json_of(source_order_rows(places, monitors, windows)),
      R"([{"position":1,"source_id":"window:4","kind":"window","process_name":"chart.exe",)"
      R"("keyword":"ES ladder","device_path":null},{"position":2,"source_id":"monitor-2","kind":"monitor",)"
      R"("process_name":null,"keyword":null,"device_path":"edid:B"},{"position":3,"source_id":"window:5",)"
      R"("kind":"monitor","process_name":null,"keyword":null,"device_path":null},{"position":4,)"
      R"("source_id":"monitor-8","kind":"monitor","process_name":null,"keyword":null,"device_path":null}])");
}

TEST(CommandLists, DayTextsAndSessionRows) {
  const std::vector<velto_time::CivilDate> days = {{2024, 3, 5}, {987, 12, 31}, {10000, 1, 1}};
  EXPECT_EQ(day_texts(days), (std::vector<std::string>{"2024-03-05", "0987-12-31", "10000-01-01"}));

  velto_testing::TempDir dir;
  const std::string id = "60000000-0000-4000-8000-000000000001";
  velto_testing::write_file(dir / id / "monitor-1" / "seg_000001.mp4", "12345");
  const std::vector<qz_core::footage::FootageSession> summaries = {
      {id, at("2024-03-05T14:30:00Z"), at("2024-03-05T14:31:00.5Z"), 1},
      {"70000000-0000-4000-8000-000000000001", at("2024-03-05T15:00:00Z"), at("2024-03-05T15:00:04Z"), 2}};
  const auto rows = session_rows(summaries, dir.path(), {{id, at("2024-03-05T14:31:00Z")}}, std::nullopt,
                                 at("2024-03-05T14:31:00Z"));
  EXPECT_EQ(json_of(rows),
            R"([{"session_id":"60000000-0000-4000-8000-000000000001","start_ts":"2024-03-05T14:30:00+00:00",)"
            R"("end_ts":"2024-03-05T14:31:00.500+00:00","source_count":1,"size_bytes":5,)"
            R"("blocked":"An open trade still needs this footage."},)"
            R"({"session_id":"70000000-0000-4000-8000-000000000001","start_ts":"2024-03-05T15:00:00+00:00",)"
            R"("end_ts":"2024-03-05T15:00:04+00:00","source_count":2,"size_bytes":0,"blocked":null}])");
}

namespace {

void stamp(const fs::path& file, Instant t) {
  fs::last_write_time(file, std::chrono::file_clock::from_sys(
                                std::chrono::time_point_cast<std::chrono::file_clock::duration>(t.to_sys())));
}

// Index lines of `count` 4 s segments from `first`, each segment file written `bytes` long and
// stamped at its end.
void add_source(const fs::path& folder, Instant first, int count, std::string_view ext,
                std::size_t bytes = 3) {
  fs::create_directories(folder);
  std::ofstream index(folder / "index.jsonl", std::ios::app);
  for (int i = 0; i < count; ++i) {
    const fs::path seg = folder / fmt::format("seg_{:06}{}", i + 1, ext);
    velto_testing::write_file(seg, std::string(bytes, 'x'));
    const Instant start = first.plus(std::chrono::seconds(4 * i));
    const Instant end = start.plus(std::chrono::seconds(4));
    // The file's own name: a folder name that is not UTF-8 would make the line unreadable.
    index << fmt::format(R"({{"seq":{},"path":"{}","start_ts":"{}","end_ts":"{}"}})", i + 1,
                         seg.filename().string(), velto_time::to_rfc3339(start), velto_time::to_rfc3339(end))
          << "\n";
    stamp(seg, end);
  }
}

// The rows as the footage scan, its grouping, the newest-file map and the row builder give them
// one by one.
std::vector<SessionItem> rows_one_by_one(const fs::path& root, Instant from, Instant until,
                                         const FootageGuard& g) {
  auto sources = qz_core::footage::scan_footage(root, from, until, {});
  if (!sources) throw std::runtime_error(sources.error().chain());
  auto sessions = qz_core::footage::group_sessions(*sources);
  std::sort(sessions.begin(), sessions.end(),
            [](const auto& a, const auto& b) { return a.session_id < b.session_id; });
  return session_rows(sessions, root, latest_footage_per_session(root), g.active_session, g.cutoff);
}

}  // namespace

TEST(CommandLists, SessionListMatchesTheRowsOneByOne) {
  velto_testing::TempDir dir;
  const fs::path root = dir / "sessions";
  const Instant t0 = at("2026-03-14T10:00:00Z");
  const std::string a = "a0000000-0000-4000-8000-00000000000a";
  const std::string b = "b0000000-0000-4000-8000-00000000000b";
  const std::string c = "c0000000-0000-4000-8000-00000000000c";
  const std::string d = "d0000000-0000-4000-8000-00000000000d";
  const std::string e = "e0000000-0000-4000-8000-00000000000e";

  add_source(root / a / "monitor-1", t0, 3, ".mp4", 1000);
  add_source(root / a / "audio-desktop", t0, 3, ".m4a", 200);
  // Deeper files count in bytes and time; a file beside the sources counts in bytes.
  velto_testing::write_file(root / a / "monitor-1" / "old" / "seg_000009.mp4", "12345");
  stamp(root / a / "monitor-1" / "old" / "seg_000009.mp4", t0.plus(std::chrono::minutes(5)));
  velto_testing::write_file(root / a / "source.txt", "abc");
  // A link is neither sized nor searched, whatever it points at.
  velto_testing::write_file(dir / "elsewhere" / "big.mp4", std::string(4096, 'y'));
  stamp(dir / "elsewhere" / "big.mp4", t0.plus(std::chrono::hours(3)));
  fs::create_symlink(dir / "elsewhere" / "big.mp4", root / a / "monitor-1" / "seg_000099.mp4");
  fs::create_directory_symlink(dir / "elsewhere", root / a / "monitor-1" / "linked");

  // Straddles the window's start; a second source starts inside it.
  add_source(root / b / "window_77", t0.plus(std::chrono::seconds(-10)), 5, ".mp4");
  add_source(root / b / "monitor-2", t0.plus(std::chrono::seconds(30)), 2, ".mp4");
  // Only before the window.
  add_source(root / c / "monitor-1", t0.plus(std::chrono::hours(-2)), 2, ".mp4");
  // Sound only, written late.
  add_source(root / d / "audio-mic", t0.plus(std::chrono::minutes(1)), 2, ".m4a");
  stamp(root / d / "audio-mic" / "seg_000002.m4a", t0.plus(std::chrono::hours(5)));
  // A source without an index, one with a torn line, and segments after the window.
  fs::create_directories(root / e / "monitor-3");
  velto_testing::write_file(root / e / "monitor-3" / "seg_000001.mp4", "zz");
  add_source(root / e / "monitor-1", t0.plus(std::chrono::seconds(20)), 2, ".mp4");
  std::ofstream(root / e / "monitor-1" / "index.jsonl", std::ios::app) << R"({"seq":3,"path":)";
  add_source(root / e / "monitor-4", t0.plus(std::chrono::hours(2)), 2, ".mp4");
  // Two folders whose names are not UTF-8 share one row; a linked session and a stray file none.
  add_source(root / "bad-\xff" / "monitor-1", t0.plus(std::chrono::seconds(8)), 1, ".mp4");
  add_source(root / "bad-\xfe" / "monitor-2", t0.plus(std::chrono::seconds(12)), 2, ".mp4");
  fs::create_directory_symlink(root / a, root / "f0000000-0000-4000-8000-00000000000f");
  velto_testing::write_file(root / "stray.mp4", "s");

  const Instant from = t0;
  const Instant until = t0.plus(std::chrono::hours(1));
  std::vector<FootageGuard> guards = {{},
                                      {a, std::nullopt},
                                      {std::nullopt, t0.plus(std::chrono::seconds(4))},
                                      {b, t0.plus(std::chrono::minutes(4))},
                                      {d, t0.plus(std::chrono::hours(9))}};
  for (const auto& g : guards) {
    auto rows = list_sessions_blocking(root, from, until, {}, g);
    ASSERT_TRUE(rows) << rows.error().chain();
    EXPECT_EQ(json_of(*rows), json_of(rows_one_by_one(root, from, until, g)));
  }
  auto rows = list_sessions_blocking(root, from, until, {}, guards[2]);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 5u);  // "", a, b, d, e
  EXPECT_EQ((*rows)[0].session_id, "");
  EXPECT_EQ((*rows)[1].size_bytes, 3 * 1000 + 3 * 200 + 5 + 3 +
                                       fs::file_size(root / a / "monitor-1" / "index.jsonl") +
                                       fs::file_size(root / a / "audio-desktop" / "index.jsonl"));
  EXPECT_EQ((*rows)[3].blocked, std::nullopt);  // sound written after the cutoff holds nothing
  EXPECT_EQ((*rows)[4].source_count, 1u);

  const SessionTree tree = walk_session_tree(root / a);
  EXPECT_EQ(tree.newest_video, t0.plus(std::chrono::minutes(5)));
  EXPECT_EQ(walk_session_tree(root / "f0000000-0000-4000-8000-00000000000f"), SessionTree{});
  EXPECT_EQ(walk_session_tree(root / "missing"), SessionTree{});

  // Nothing listed when the root is missing; a root that is a file cannot be listed.
  EXPECT_EQ(list_sessions_blocking(dir / "none", from, until, {}, {}).value_or(std::vector<SessionItem>{{}}),
            std::vector<SessionItem>{});
  velto_testing::write_file(dir / "file-root", "x");
  auto failed = list_sessions_blocking(dir / "file-root", from, until, {}, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "read sessions_root");
}
