#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/test_util.hpp"
#include "velto_base/uuid.hpp"
#include "velto_unicode/unicode.hpp"

using namespace store_test;
using velto_testing::read_file;
using velto_testing::TempDir;
using Rows = std::vector<std::vector<std::string>>;

namespace {
constexpr const char* kNowText = "2025-03-05T14:07:09+00:00";
}

TEST(StoreUpgrade, OldestJournalIsBroughtToTheCurrentForm) {
  TempDir dir;
  auto path = dir / "app.db";
  load_fixture(path, "oldest.sql");
  {
    auto s = store::open(path, pinned_options());
    ASSERT_TRUE(s) << s.error().chain();
    // A trade stored after the upgrade is not watched yet.
    ASSERT_TRUE(store::upsert_trade(*s, sample_trade("t3")));
  }
  expect_current_schema(path);

  RawDb db(path);
  // Trades older than a column read its default; every trade that existed counts as watched at
  // the moment of the upgrade.
  EXPECT_EQ(db.rows("SELECT id, note, clip_status, entry_avg_price, mfe_points, mae_points, mfe_at, mae_at, "
                    "excursion_partial, watched_at FROM trades ORDER BY id"),
            (Rows{{"t1", "NULL", "ready", "NULL", "NULL", "NULL", "NULL", "NULL", "0", kNowText},
                  {"t2", "NULL", "ready", "NULL", "NULL", "NULL", "NULL", "NULL", "0", kNowText},
                  {"t3", "NULL", "ready", "21010.25", "NULL", "NULL", "NULL", "NULL", "0", "NULL"}}));
  EXPECT_EQ(db.rows("SELECT trade_id, path, source_label, process_name, footage_start_ts FROM clips"),
            (Rows{{"t1", "/home/u/.local/share/Velto/clips/t1/monitor-1.mp4", "NULL", "NULL", "NULL"}}));
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM fills"), "2");
  EXPECT_EQ(db.scalar("SELECT value FROM settings WHERE key = 'app'"), "{\"lead_in_secs\":20}");
  // The links by tag text became tags and links by id.
  EXPECT_EQ(db.rows("SELECT name, color, sort_order, created_at FROM tags ORDER BY sort_order"),
            (Rows{{"breakout", "rose", "0", kNowText}, {"fomo", "amber", "1", kNowText}}));
  EXPECT_EQ(db.rows("SELECT tt.trade_id, t.name FROM trade_tags tt JOIN tags t ON t.id = tt.tag_id "
                    "ORDER BY tt.trade_id, t.name"),
            (Rows{{"t1", "breakout"}, {"t2", "breakout"}, {"t2", "fomo"}}));
}

TEST(StoreUpgrade, WatchedAtIsStampedOnlyByTheOpenThatAddsIt) {
  TempDir dir;
  auto path = dir / "app.db";
  load_fixture(path, "before_watched_at.sql");
  ASSERT_TRUE(store::open(path, pinned_options()));
  expect_current_schema(path);
  std::string after_first = read_file(path);
  {
    RawDb db(path);
    EXPECT_EQ(db.rows("SELECT id, clip_status, mfe_points, note, watched_at FROM trades ORDER BY id"),
              (Rows{{"t1", "ready", "6.0", "NULL", kNowText},
                    {"t2", "no_footage", "NULL", "nice reclaim", kNowText}}));
    EXPECT_EQ(db.rows("SELECT source_label, truncated, footage_start_ts FROM clips"),
              (Rows{{"Main", "1", "NULL"}}));
    // Links already by id are left as they are.
    EXPECT_EQ(db.rows("SELECT id, name FROM tags"), (Rows{{"9b2f1c7e-4a8d-4e3b-9c1a-2d5e6f708192", "A+"}}));
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM trade_tags"), "1");
  }
  // A later open, an hour on, stamps nothing and changes no byte.
  ASSERT_TRUE(store::open(path, pinned_options(at(kNow.secs + 3600))));
  EXPECT_EQ(read_file(path), after_first);
}

TEST(StoreUpgrade, LegacyTradeTagsConversion) {
  struct Case {
    const char* name;
    std::string links;  // rows for the older trade_tags(trade_id, tag)
    Rows tags;          // name, color, sort_order
    Rows linked;        // trade_id, tag name, in the name's case-blind order
  } cases[] = {
      {"four links",
       "('t1', 'b'), ('t1', 'A'), ('t2', 'c'), ('t2', 'A')",
       {{"A", "rose", "0"}, {"b", "amber", "1"}, {"c", "lime", "2"}},
       {{"t1", "A"}, {"t1", "b"}, {"t2", "A"}, {"t2", "c"}}},
      {"nine texts wrap the palette",
       "('t1', 'i'), ('t1', 'H'), ('t1', 'g'), ('t1', 'F'), ('t1', 'e'), ('t1', 'D'), ('t1', 'c'), ('t1', "
       "'B'), "
       "('t2', 'a')",
       {{"a", "rose", "0"},
        {"B", "amber", "1"},
        {"c", "lime", "2"},
        {"D", "emerald", "3"},
        {"e", "sky", "4"},
        {"F", "violet", "5"},
        {"g", "slate", "6"},
        {"H", "pink", "7"},
        {"i", "rose", "8"}},
       {{"t1", "B"},
        {"t1", "c"},
        {"t1", "D"},
        {"t1", "e"},
        {"t1", "F"},
        {"t1", "g"},
        {"t1", "H"},
        {"t1", "i"},
        {"t2", "a"}}},
      {"no links", "", {}, {}},
      // Texts that differ only in case name one tag (the tags table cannot hold both), spelt with
      // the byte-wise smallest of them; a trade that had two spellings keeps one link.
      {"case variants merge",
       "('t1', 'Setup'), ('t2', 'setup'), ('t1', 'SETUP'), ('t3', 'b')",
       {{"b", "rose", "0"}, {"SETUP", "amber", "1"}},
       {{"t1", "SETUP"}, {"t2", "SETUP"}, {"t3", "b"}}},
      {"a tag that is not text names nothing",
       "('t1', x'00ff'), ('t1', 'ok')",
       {{"ok", "rose", "0"}},
       {{"t1", "ok"}}},
      // SQLite's NOCASE folds ASCII only: these are two tags.
      {"non-ASCII case is kept apart",
       "('t1', 'É'), ('t2', 'é')",
       {{"É", "rose", "0"}, {"é", "amber", "1"}},
       {{"t1", "É"}, {"t2", "é"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto path = dir / "app.db";
    load_fixture(path, "legacy_tags.sql");
    if (!c.links.empty()) RawDb(path).exec("INSERT INTO trade_tags VALUES " + c.links);

    auto s = store::open(path, pinned_options());
    ASSERT_TRUE(s) << s.error().chain();
    expect_current_schema(path);
    RawDb db(path);
    EXPECT_EQ(db.rows("SELECT name, color, sort_order FROM tags ORDER BY sort_order"), c.tags);
    EXPECT_EQ(db.rows("SELECT tt.trade_id, t.name FROM trade_tags tt JOIN tags t ON t.id = tt.tag_id "
                      "ORDER BY tt.trade_id, t.name"),
              c.linked);
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM trade_tags"), std::to_string(c.linked.size()));
    for (const auto& row : db.rows("SELECT id, created_at FROM tags")) {
      EXPECT_TRUE(velto_base::is_uuid_v4(row[0]) && row[0] == velto_unicode::to_lower(row[0])) << row[0];
      EXPECT_EQ(row[1], kNowText);
    }
  }
}

TEST(StoreUpgrade, FailedConversionLeavesTheOlderLinksAsTheyWere) {
  TempDir dir;
  auto path = dir / "app.db";
  load_fixture(path, "legacy_tags.sql");
  auto dump = [&] {
    RawDb db(path);
    return std::make_pair(db.rows("SELECT * FROM trade_tags ORDER BY trade_id, tag"),
                          db.rows("SELECT * FROM tags ORDER BY id"));
  };
  {
    // A tags table that refuses its third new row makes the conversion fail part-way.
    RawDb db(path);
    db.exec(
        "INSERT INTO trade_tags VALUES ('t1', 'a'), ('t1', 'b'), ('t2', 'c');"
        "CREATE TABLE tags (id TEXT PRIMARY KEY, name TEXT NOT NULL UNIQUE COLLATE NOCASE, color TEXT NOT "
        "NULL, "
        "sort_order INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL);"
        "CREATE TRIGGER refuse_third BEFORE INSERT ON tags WHEN NEW.sort_order = 2 "
        "BEGIN SELECT RAISE(ABORT, 'tags are full'); END;");
  }
  auto before = dump();

  auto s = store::open(path, pinned_options());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().chain(), "tags are full");
  EXPECT_EQ(dump(), before);
  RawDb db(path);
  EXPECT_EQ(db.rows("SELECT name FROM pragma_table_info('trade_tags')"), (Rows{{"trade_id"}, {"tag"}}));
  EXPECT_EQ(
      db.scalar(
          "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('trade_tags_new', 'idx_trade_tags_tag_id')"),
      "0");
}
