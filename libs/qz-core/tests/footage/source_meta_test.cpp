#include "qz_core/footage/source_meta.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "footage/source_support.hpp"
#include "record_support.hpp"
#include "velto_log/log.hpp"
#include "velto_testing/temp_dir.hpp"
#include "velto_time/time.hpp"

namespace settings = qz_core::settings;

using namespace qz_core::footage;

using namespace record_support;
using namespace source_support;

TEST(FootageSourceMeta, Reads) {
  struct Case {
    const char* text;
    const char* expect;
  } cases[] = {
      {R"({"source_id":"x","kind":"Window"})",
       "unknown variant `Window`, expected `monitor` or `window` at line 1 column 32"},
      {"{\"source_id\":\"\xff\",\"kind\":\"monitor\"}", "invalid unicode code point at line 1 column 16"},
      {"{\"source_id\":\"m\",\"kind\":\"monitor\",\"zz\":\"\xff\"}", "ok"},  // a skipped value is not read
      {R"({"source_id":"m","kind":{"window":null}})", "ok"},
      {R"({"source_id":"m","kind":null})", "expected value at line 1 column 25"},
      {R"({"source_id":"m"})", "missing field `kind` at line 1 column 17"},
      {R"({"source_id":"m","kind":"monitor","monitor_index":-1})",
       "invalid value: integer `-1`, expected usize at line 1 column 52"},
      {R"({"source_id":"m","kind":"monitor","monitor_index":"1"})",
       "invalid type: string \"1\", expected usize at line 1 column 53"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(source_meta_from_json(c.text)), c.expect) << c.text;

  auto window = source_meta_from_json(
      R"({"source_id":"window:-5","kind":"window","title":null,"process_name":"a.exe"})");
  ASSERT_TRUE(window);
  EXPECT_EQ(*window, (SourceMeta{"window:-5", settings::SavedKind::Window, "a.exe", std::nullopt,
                                 std::nullopt, std::nullopt, std::nullopt}));
  auto positional = source_meta_from_json(R"(["monitor-1","window"])");
  ASSERT_TRUE(positional);
  SourceMeta want;
  want.source_id = "monitor-1";
  want.kind = settings::SavedKind::Window;
  EXPECT_EQ(*positional, want);
  auto full = source_meta_from_json(
      R"({"source_id":"monitor-1","kind":"monitor","process_name":null,"title":null,"monitor_index":0,)"
      R"("monitor_name":"DP-1","monitor_path":"randr:DP-1#edid1234:5678"})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->monitor_index, 0u);
  EXPECT_EQ(full->monitor_path, "randr:DP-1#edid1234:5678");
}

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
    std::vector<settings::SourceAlias> aliases;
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
    const settings::SourceAlias* got = find_source_alias(c.meta, c.aliases);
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
    std::vector<settings::SourceAlias> aliases;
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
    const settings::SourceAlias* got = find_source_alias(c.meta, c.aliases);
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
    std::vector<settings::SourceAlias> aliases;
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
