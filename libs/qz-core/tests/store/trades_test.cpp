#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/test_util.hpp"
#include "velto_log/log.hpp"

using namespace store_test;
using qz_core::ClipRow;
using qz_core::Direction;
using qz_core::Trade;
using qz_core::TradeKind;
using velto_testing::TempDir;
using Rows = std::vector<std::vector<std::string>>;

namespace {

constexpr const char* kTradesNowText = "2025-03-05T14:07:09+00:00";

// A pending trades row written by hand.
std::string pending_row(const std::string& id, const std::string& entry_ts) {
  return "INSERT INTO trades (id, kind, instrument, account, direction, entry_ts, exit_ts, size_peak, "
         "entry_avg_price, pnl_points, pnl_estimated, note, clip_status) VALUES ('" +
         id + "', 'trade', 'MNQ', 'acc', 'long', '" + entry_ts +
         "', '2025-03-05T15:00:00+00:00', 1, 100.0, 2.5, 0, "
         "NULL, 'pending')";
}

ClipRow sample_clip(std::string trade_id, std::string source_id) {
  ClipRow c;
  c.trade_id = std::move(trade_id);
  c.source_id = std::move(source_id);
  c.path = "/data/clips/" + c.trade_id + "/" + c.source_id + ".mp4";
  c.start_ts = kNow.minus(std::chrono::seconds(30));
  c.end_ts = kNow.plus(std::chrono::seconds(120));
  c.label = "MNQ short +12.50";
  c.source_label = "Main monitor";
  c.kind = TradeKind::Trade;
  c.partial = true;
  c.truncated = false;
  c.footage_start_ts = at(kNow.secs - 10, 5'000'000);
  c.process_name = std::nullopt;
  return c;
}

}  // namespace

TEST(StoreTrades, UpsertReplacesTheFieldsAndKeepsTheMarks) {
  Journal j;
  Trade t = sample_trade("t1");
  t.note = "first note";
  t.fill_ids = {"f1", "f2"};
  ASSERT_TRUE(store::upsert_trade(j.store, t));
  RawDb db(j.path);
  EXPECT_EQ(db.rows("SELECT kind, direction, entry_ts, exit_ts, size_peak, entry_avg_price, pnl_points, "
                    "pnl_estimated, note, clip_status, watched_at, excursion_partial FROM trades"),
            (Rows{{"trade", "short", kTradesNowText, "2025-03-05T14:08:39+00:00", "3", "21010.25", "12.5",
                   "0", "first note", "ready", "NULL", "0"}}));

  ASSERT_TRUE(store::set_clip_status(j.store, "t1", qz_core::clip_status::kPending));
  ASSERT_TRUE(store::mark_trade_watched(j.store, "t1"));
  ASSERT_TRUE(
      store::set_excursion(j.store, "t1", 14.0, "2025-03-05T14:08:00+00:00", -2.5, std::nullopt, true));

  // The clip job stores the trade again: new fields, no note, the marks stay.
  t.pnl_points = -4.75;
  t.pnl_estimated = true;
  t.note.reset();
  t.fill_ids.clear();
  ASSERT_TRUE(store::upsert_trade(j.store, t));
  EXPECT_EQ(db.rows("SELECT pnl_points, pnl_estimated, note, clip_status, watched_at, mfe_points, mfe_at, "
                    "mae_points, mae_at, excursion_partial FROM trades"),
            (Rows{{"-4.75", "1", "NULL", "pending", kTradesNowText, "14.0", "2025-03-05T14:08:00+00:00",
                   "-2.5", "NULL", "1"}}));
  EXPECT_EQ(*store::pending_clip_trades(j.store), std::vector<Trade>{t});

  // A later excursion overwrites the earlier one whole.
  ASSERT_TRUE(
      store::set_excursion(j.store, "t1", 3.0, std::nullopt, -1.0, "2025-03-05T14:07:30+00:00", false));
  EXPECT_EQ(db.rows("SELECT mfe_points, mfe_at, mae_points, mae_at, excursion_partial FROM trades"),
            (Rows{{"3.0", "NULL", "-1.0", "2025-03-05T14:07:30+00:00", "0"}}));
}

TEST(StoreTrades, MarkWatchedKeepsTheFirstTime) {
  TempDir dir;
  Instant now = kNow;
  auto options = pinned_options();
  options.clock = [&now] { return now; };
  auto s = store::open(dir / "app.db", options);
  ASSERT_TRUE(s);
  ASSERT_TRUE(store::upsert_trade(*s, sample_trade("t1")));
  ASSERT_TRUE(store::mark_trade_watched(*s, "t1"));
  now = kNow.plus(std::chrono::hours(2));
  ASSERT_TRUE(store::mark_trade_watched(*s, "t1"));
  ASSERT_TRUE(store::mark_trade_watched(*s, "no-such-trade"));
  RawDb db(dir / "app.db");
  EXPECT_EQ(db.rows("SELECT id, watched_at FROM trades"), (Rows{{"t1", kTradesNowText}}));
}

TEST(StoreTrades, DeleteRemovesWhatHangsOnTheTradeAndNothingElse) {
  Journal j;
  ASSERT_TRUE(store::upsert_trade(j.store, sample_trade("t1")));
  ASSERT_TRUE(store::upsert_trade(j.store, sample_trade("t2")));
  for (const char* id : {"t1", "t2"})
    ASSERT_TRUE(store::insert_clip(j.store, sample_clip(id, "monitor-1")));
  ASSERT_TRUE(store::insert_clip(j.store, sample_clip("t1", "monitor-2")));
  ASSERT_TRUE(store::insert_fill(j.store, {"f1", "MNQ", "acc", qz_core::Side::Buy, 1, 1.0, kNow}));
  RawDb db(j.path);
  db.exec(
      "INSERT INTO tags VALUES ('g1', 'A+', 'rose', 0, 'x');"
      "INSERT INTO trade_tags VALUES ('t1', 'g1'), ('t2', 'g1');"
      "INSERT INTO trade_notes (trade_id, learning, updated_at) VALUES ('t1', 'wait', 'x'), ('t2', 'ok', "
      "'x');"
      "INSERT INTO moment_tags VALUES ('m1', 't1', 3.0, 'entry', 'x'), ('m2', 't2', 1.0, 'exit', 'x');"
      "INSERT INTO markers VALUES ('k1', 'x', NULL, 0, 'x');");
  auto count_t1 = [&] {
    return db.scalar(
        "SELECT (SELECT COUNT(*) FROM trades WHERE id = 't1') || (SELECT COUNT(*) FROM clips WHERE trade_id "
        "= 't1') "
        "|| (SELECT COUNT(*) FROM trade_tags WHERE trade_id = 't1') "
        "|| (SELECT COUNT(*) FROM trade_notes WHERE trade_id = 't1') "
        "|| (SELECT COUNT(*) FROM moment_tags WHERE trade_id = 't1')");
  };
  ASSERT_EQ(count_t1(), "12111");

  // A failure part-way deletes nothing.
  db.exec("CREATE TRIGGER keep BEFORE DELETE ON trades BEGIN SELECT RAISE(ABORT, 'kept'); END;");
  auto refused = store::delete_trade(j.store, "t1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(), "kept");
  EXPECT_EQ(count_t1(), "12111");
  j.store.with_lock([](store::Connection& conn) { EXPECT_TRUE(conn.autocommit()); });
  db.exec("DROP TRIGGER keep");

  ASSERT_TRUE(store::delete_trade(j.store, "t1"));
  EXPECT_EQ(count_t1(), "00000");
  EXPECT_EQ(db.scalar("SELECT (SELECT COUNT(*) FROM trades) || (SELECT COUNT(*) FROM clips) || "
                      "(SELECT COUNT(*) FROM trade_tags) || (SELECT COUNT(*) FROM trade_notes) || "
                      "(SELECT COUNT(*) FROM moment_tags) || (SELECT COUNT(*) FROM tags) || "
                      "(SELECT COUNT(*) FROM markers) || (SELECT COUNT(*) FROM fills)"),
            "11111111");
  EXPECT_TRUE(store::delete_trade(j.store, "no-such-trade"));
}

TEST(StoreTrades, ListAccounts) {
  Journal j;
  for (auto [id, account] : {std::pair{"t1", "acc"}, {"t2", "beta"}, {"t3", "ACC"}, {"t4", "acc"}}) {
    Trade t = sample_trade(id);
    t.account = account;
    ASSERT_TRUE(store::upsert_trade(j.store, t));
  }
  Trade moment = sample_trade("m1");
  moment.kind = TradeKind::TaggedMoment;
  moment.account = moment.instrument = "TAG";
  ASSERT_TRUE(store::upsert_trade(j.store, moment));
  auto accounts = store::list_accounts(j.store);
  ASSERT_TRUE(accounts);
  // Exact-distinct, case-blind order: the two spellings of one name stand next to each other.
  ASSERT_EQ(accounts->size(), 3u);
  EXPECT_THAT(std::vector(accounts->begin(), accounts->begin() + 2),
              ::testing::UnorderedElementsAre("acc", "ACC"));
  EXPECT_EQ((*accounts)[2], "beta");
}

TEST(StoreTrades, PendingTradesReadingRules) {
  Journal j;
  RawDb db(j.path);
  db.exec(pending_row("late", "2025-03-05T14:10:00+00:00"));
  db.exec(pending_row("early", "2025-03-05T14:00:00.5+00:00"));
  db.exec(
      "UPDATE trades SET direction = 'SHORT', kind = 'Tagged_moment', entry_avg_price = NULL, pnl_estimated "
      "= 5, "
      "note = 'n' WHERE id = 'early'");
  ASSERT_TRUE(store::upsert_trade(j.store, sample_trade("done")));  // "ready": not listed

  auto pending = store::pending_clip_trades(j.store);
  ASSERT_TRUE(pending) << pending.error().chain();
  ASSERT_EQ(pending->size(), 2u);
  const Trade& early = (*pending)[0];
  EXPECT_EQ(early.id, "early");
  EXPECT_EQ(early.direction, Direction::Long);
  EXPECT_EQ(early.kind, TradeKind::Trade);
  EXPECT_EQ(early.entry_avg_price, 0.0);
  EXPECT_TRUE(early.pnl_estimated);
  EXPECT_EQ(early.note, "n");
  EXPECT_EQ(early.entry_ts, at(kNow.secs - 429, 500'000'000));
  EXPECT_EQ((*pending)[1].id, "late");
  EXPECT_EQ((*pending)[1].size_peak, 1u);
  EXPECT_TRUE((*pending)[1].fill_ids.empty());

  // A row that cannot be read is left out and named; the other is still listed.
  struct Bad {
    const char* what;
    const char* set;
  } bad[] = {
      {"entry_ts not a date-time", "entry_ts = 'yesterday'"},
      {"exit_ts a date alone", "exit_ts = '2025-03-05'"},
      {"size_peak negative", "size_peak = -1"},
      {"size_peak above 32 bits", "size_peak = 4294967296"},
      {"size_peak text", "size_peak = 'abc'"},
      {"pnl_points text", "pnl_points = 'abc'"},
      {"pnl_estimated real", "pnl_estimated = 0.5"},
      {"instrument a BLOB", "instrument = x'00'"},
      {"account not UTF-8", "account = CAST(x'ff' AS TEXT)"},
      {"note a BLOB", "note = x'6e'"},  // a number would become text by the column's affinity
  };
  db.exec("CREATE TEMP TABLE keep AS SELECT * FROM trades WHERE id = 'late'");
  for (const auto& b : bad) {
    SCOPED_TRACE(b.what);
    db.exec("UPDATE trades SET " + std::string(b.set) + " WHERE id = 'late'");
    velto_log::testing::Capture cap;
    auto left = store::pending_clip_trades(j.store);
    ASSERT_TRUE(left) << left.error().chain();
    ASSERT_EQ(left->size(), 1u);
    EXPECT_EQ((*left)[0].id, "early");
    const auto skipped = cap.messages(velto_log::Level::Warn, "qz_core::store");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_TRUE(skipped[0].starts_with("store: skipping unreadable trade late: column ")) << skipped[0];
    db.exec("DELETE FROM trades WHERE id = 'late'; INSERT INTO trades SELECT * FROM keep");
  }
  auto whole = store::pending_clip_trades(j.store);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), 2u);
}

TEST(StoreTrades, LastTradeFor) {
  Journal j;
  auto add = [&](const char* id, TradeKind kind, const char* account, std::int64_t exit_offset,
                 Direction dir) {
    Trade t = sample_trade(id);
    t.kind = kind;
    t.account = account;
    t.direction = dir;
    t.entry_avg_price = static_cast<double>(exit_offset);
    t.exit_ts = kNow.plus(std::chrono::seconds(exit_offset));
    ASSERT_TRUE(store::upsert_trade(j.store, t));
  };
  add("old", TradeKind::Trade, "acc", 10, Direction::Long);
  add("new", TradeKind::Trade, "acc", 20, Direction::Short);
  add("moment", TradeKind::TaggedMoment, "acc", 30, Direction::Long);
  add("other", TradeKind::Trade, "ACC", 40, Direction::Long);

  auto last = store::last_trade_for(j.store, "acc", "MNQ 03-25");
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, (store::LastTrade{"new", Direction::Short, 20.0}));
  EXPECT_EQ(*store::last_trade_for(j.store, "acc", "ES 03-25"), std::nullopt);
  EXPECT_EQ(*store::last_trade_for(j.store, "nobody", "MNQ 03-25"), std::nullopt);

  // Rows older than the average price column read 0.0.
  RawDb(j.path).exec("UPDATE trades SET entry_avg_price = NULL, direction = 'sideways' WHERE id = 'new'");
  EXPECT_EQ(**store::last_trade_for(j.store, "acc", "MNQ 03-25"),
            (store::LastTrade{"new", Direction::Long, 0.0}));
}

TEST(StoreClips, InsertReplacesPerSourceAndPathsAreListed) {
  Journal j;
  ClipRow first = sample_clip("t1", "monitor-1");
  ASSERT_TRUE(store::insert_clip(j.store, first));
  ClipRow second = first;
  second.path = "/data/clips/t1/monitor-1 (recut).mp4";
  second.kind = TradeKind::TaggedMoment;
  second.partial = false;
  second.truncated = true;
  second.footage_start_ts.reset();
  second.source_label.reset();
  second.process_name = "NinjaTrader.exe";
  ASSERT_TRUE(store::insert_clip(j.store, second));
  ClipRow window = sample_clip("t1", "window:4194307");
  window.path = std::filesystem::path("/data/clips/t1/bad\xff name.mp4");
  ASSERT_TRUE(store::insert_clip(j.store, window));

  RawDb db(j.path);
  EXPECT_EQ(db.rows("SELECT * FROM clips ORDER BY source_id"),
            (Rows{{"t1", "monitor-1", "/data/clips/t1/monitor-1 (recut).mp4", "2025-03-05T14:06:39+00:00",
                   "2025-03-05T14:09:09+00:00", "MNQ short +12.50", "tagged_moment", "0", "1", "NULL",
                   "NinjaTrader.exe", "NULL"},
                  {"t1", "window:4194307", "/data/clips/t1/bad\xEF\xBF\xBD name.mp4",
                   "2025-03-05T14:06:39+00:00", "2025-03-05T14:09:09+00:00", "MNQ short +12.50", "trade", "1",
                   "0", "Main monitor", "NULL", "2025-03-05T14:06:59.005+00:00"}}));

  auto paths = store::clip_paths(j.store, "t1");
  ASSERT_TRUE(paths);
  EXPECT_THAT(*paths, ::testing::UnorderedElementsAre("/data/clips/t1/monitor-1 (recut).mp4",
                                                      "/data/clips/t1/bad\xEF\xBF\xBD name.mp4"));
  EXPECT_TRUE(store::clip_paths(j.store, "t2")->empty());
}

TEST(StoreClips, RebaseMovesOnlyPathsUnderTheOldFolder) {
  TempDir dir;
  auto path = dir / "app.db";
  ASSERT_TRUE(store::open(path, pinned_options()));
  const std::string old_root = "/home/jos\xC3\xA9/.local/share/Brindlex";
  const std::string new_root = "/home/jos\xC3\xA9/.local/share/Velto";
  struct Case {
    std::string stored, expect;
  } cases[] = {
      {old_root + "/clips/t1/monitor-1.mp4", new_root + "/clips/t1/monitor-1.mp4"},
      {old_root, new_root},
      {old_root + "/clips/it's/a.mp4", new_root + "/clips/it's/a.mp4"},
      // Not under the old folder:
      {"/home/jos\xC3\xA9/.local/share/brindlex/clips/t2/monitor-1.mp4", ""},  // another letter case
      {old_root + "2/clips/t3/monitor-1.mp4", ""},                             // a sibling folder
      {old_root + "Backup/clips/t4.mp4", ""},
      {"/mnt" + old_root + "/clips/t5.mp4", ""},  // the old folder's text further in
      {"/home/jos\xC3\xA9/.local/share/Brind_ex/clips/t6.mp4", ""},
  };
  {
    RawDb db(path);
    int i = 0;
    for (const auto& c : cases) {
      db.exec("INSERT INTO clips (trade_id, source_id, path, start_ts, end_ts, label, kind) VALUES ('t', 's" +
              std::to_string(i++) + "', '" +
              [&] {
                std::string quoted;
                for (char ch : c.stored)
                  quoted += ch == '\'' ? std::string("''") : std::string(1, ch);
                return quoted;
              }() +
              "', 'a', 'b', 'l', 'trade')");
    }
  }
  // Trailing separators on either folder change nothing.
  auto n = store::rebase_clip_paths(path, old_root + "/", new_root + "//");
  ASSERT_TRUE(n) << n.error().chain();
  EXPECT_EQ(*n, 3u);
  RawDb db(path);
  auto rows = db.rows("SELECT path FROM clips ORDER BY CAST(substr(source_id, 2) AS INTEGER)");
  ASSERT_EQ(rows.size(), std::size(cases));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i][0], cases[i].expect.empty() ? cases[i].stored : cases[i].expect) << i;
  }
  // Running it again finds nothing left under the old folder.
  EXPECT_EQ(*store::rebase_clip_paths(path, old_root, new_root), 0u);
}

TEST(StoreClips, RebaseOutcomes) {
  TempDir dir;
  // A database without a clips table (a missing file is created empty) gives 0.
  EXPECT_EQ(*store::rebase_clip_paths(dir / "none.db", "/a", "/b"), 0u);
  EXPECT_TRUE(std::filesystem::exists(dir / "none.db"));

  auto open_failed = store::rebase_clip_paths(dir / "missing" / "app.db", "/a", "/b");
  ASSERT_FALSE(open_failed);
  EXPECT_EQ(open_failed.error().chain(), "open sqlite to rebase clip paths: unable to open database file");

  std::string garbage(4096, 'x');
  velto_testing::write_file(dir / "bad.db", garbage);
  auto probe_failed = store::rebase_clip_paths(dir / "bad.db", "/a", "/b");
  ASSERT_FALSE(probe_failed);
  EXPECT_EQ(probe_failed.error().chain(), "probe for the clips table: file is not a database");

  auto path = dir / "app.db";
  ASSERT_TRUE(store::open(path, pinned_options()));
  RawDb other(path);
  other.exec(
      "INSERT INTO clips (trade_id, source_id, path, start_ts, end_ts, label, kind) "
      "VALUES ('t', 's', '/a/x.mp4', 'a', 'b', 'l', 'trade'); BEGIN IMMEDIATE");
  auto locked = store::rebase_clip_paths(path, "/a", "/b", std::chrono::milliseconds(20));
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().chain(), "rebase clips.path: database is locked");
  other.exec("ROLLBACK");
  EXPECT_EQ(*store::rebase_clip_paths(path, "/a", "/b"), 1u);
}
