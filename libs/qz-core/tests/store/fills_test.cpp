#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "store/test_util.hpp"
#include "velto_log/log.hpp"

using namespace store_test;
using qz_core::Fill;
using qz_core::Side;
using Rows = std::vector<std::vector<std::string>>;

namespace {
Fill fill(std::string id, Instant ts, Side side = Side::Buy, double price = 21000.25) {
  return Fill{std::move(id), "MNQ 03-25", "acc-1", side, 2, price, ts};
}
}  // namespace

TEST(StoreFills, AKnownFillIdIsDroppedQuietly) {
  Journal j;
  ASSERT_TRUE(store::insert_fill(j.store, fill("f1", kNow, Side::Sell, 100.0)));
  ASSERT_TRUE(store::insert_fill(j.store, fill("f1", kNow, Side::Buy, 200.0)));
  RawDb db(j.path);
  EXPECT_EQ(db.rows("SELECT * FROM fills"),
            (Rows{{"f1", "MNQ 03-25", "acc-1", "sell", "2", "100.0", "2025-03-05T14:07:09+00:00"}}));
}

TEST(StoreFills, ReplayOrderAndExactRoundTrip) {
  Journal j;
  EXPECT_TRUE(store::list_fills(j.store)->empty());
  EXPECT_TRUE(store::newest_fill_ts_per_key(j.store)->empty());

  std::vector<Fill> in = {
      fill("9", kNow),
      fill("10", kNow),                                   // same time: "10" sorts before "9" as bytes
      fill("a", at(kNow.secs, 123'456'700), Side::Sell),  // a fraction sorts after the whole second
      fill("b", at(kNow.secs - 1, 999'999'999)),
      {"c", "ES 03-25", "acc-2", Side::Sell, 4294967295u, -0.5, at(kNow.secs + 60, 5'000)},
  };
  for (const auto& f : in)
    ASSERT_TRUE(store::insert_fill(j.store, f));
  auto out = store::list_fills(j.store);
  ASSERT_TRUE(out) << out.error().chain();
  EXPECT_EQ(*out, (std::vector<Fill>{in[3], in[1], in[0], in[2], in[4]}));
}

TEST(StoreFills, SideTextsAndBadRows) {
  Journal j;
  RawDb db(j.path);
  db.exec(
      "INSERT INTO fills VALUES ('f1', 'MNQ', 'a', 'SELL', 1, 1.0, '2025-03-05T14:07:09+00:00'), "
      "('f2', 'MNQ', 'a', 'sell', 1, 1, '2025-03-05t14:07:10Z'), "
      "('f3', 'MNQ', 'a', 'short', 1, 1.0, '2025-03-05 16:07:11+02:00')");
  auto fills = store::list_fills(j.store);
  ASSERT_TRUE(fills) << fills.error().chain();
  ASSERT_EQ(fills->size(), 3u);
  // Texts in other forms than the journal's own sort by their bytes, not their time.
  std::ranges::sort(*fills, {}, &Fill::fill_id);
  EXPECT_EQ((*fills)[0].side, Side::Buy);
  EXPECT_EQ((*fills)[1].side, Side::Sell);
  EXPECT_EQ((*fills)[1].price, 1.0);
  EXPECT_EQ((*fills)[2].side, Side::Buy);
  EXPECT_EQ((*fills)[2].timestamp, at(kNow.secs + 2));

  struct Bad {
    const char* what;
    const char* set;
  } bad[] = {
      {"timestamp not a date-time", "timestamp = 'soon'"},
      {"size negative", "size = -1"},
      {"size above 32 bits", "size = 4294967296"},
      {"price text", "price = 'abc'"},
      {"account a BLOB", "account = x'61'"},
  };
  // A row that cannot be read is left out and named; the others are still listed.
  db.exec("CREATE TEMP TABLE keep AS SELECT * FROM fills WHERE fill_id = 'f2'");
  for (const auto& b : bad) {
    SCOPED_TRACE(b.what);
    db.exec("UPDATE fills SET " + std::string(b.set) + " WHERE fill_id = 'f2'");
    velto_log::testing::Capture cap;
    auto left = store::list_fills(j.store);
    ASSERT_TRUE(left) << left.error().chain();
    std::vector<std::string> ids;
    for (const Fill& f : *left)
      ids.push_back(f.fill_id);
    std::ranges::sort(ids);
    EXPECT_EQ(ids, (std::vector<std::string>{"f1", "f3"}));
    const auto skipped = cap.messages(velto_log::Level::Warn, "qz_core::store");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_TRUE(skipped[0].starts_with("store: skipping unreadable fill f2: column ")) << skipped[0];
    db.exec("DELETE FROM fills WHERE fill_id = 'f2'; INSERT INTO fills SELECT * FROM keep");
  }
  db.exec("UPDATE fills SET timestamp = 'soon' WHERE fill_id = 'f3'");
  db.exec("INSERT INTO fills VALUES ('f4', 'ES', 'a', 'buy', 1, 1.0, '2025-03-05T14:07:09+00:00')");
  velto_log::testing::Capture cap;
  auto newest = store::newest_fill_ts_per_key(j.store);
  ASSERT_TRUE(newest) << newest.error().chain();
  // MAX picks the text 'soon' for MNQ.
  EXPECT_EQ(*newest, (std::vector<store::NewestFill>{{"a", "ES", kNow}}));
  EXPECT_EQ(cap.messages(velto_log::Level::Warn, "qz_core::store"),
            (std::vector<std::string>{
                "store: skipping unreadable newest fill of MNQ (…): column 2 (MAX(timestamp)): "
                "not a date-time: input contains invalid characters"}));
}

TEST(StoreFills, NewestFillPerExactPair) {
  Journal j;
  auto add = [&](const char* id, const char* account, const char* instrument, std::int64_t secs) {
    ASSERT_TRUE(store::insert_fill(j.store, Fill{id, instrument, account, Side::Buy, 1, 1.0, at(secs)}));
  };
  add("1", "acc", "MNQ", 100);
  add("2", "acc", "MNQ", 300);
  add("3", "acc", "MNQ", 200);
  add("4", "ACC", "MNQ", 50);
  add("5", "acc", "ES", 10);
  auto newest = store::newest_fill_ts_per_key(j.store);
  ASSERT_TRUE(newest);
  EXPECT_THAT(*newest, ::testing::UnorderedElementsAre(store::NewestFill{"acc", "MNQ", at(300)},
                                                       store::NewestFill{"ACC", "MNQ", at(50)},
                                                       store::NewestFill{"acc", "ES", at(10)}));
}

TEST(StorePositions, TheLastSnapshotWrittenWins) {
  Journal j;
  ASSERT_TRUE(store::upsert_position_snapshot(j.store, "acc", "MNQ", 3, 21000.5, kNow));
  ASSERT_TRUE(store::upsert_position_snapshot(j.store, "acc", "ES", -2, 5000.0, kNow));
  // Older than the stored one, and still it replaces it.
  ASSERT_TRUE(
      store::upsert_position_snapshot(j.store, "acc", "MNQ", 0, 0.0, at(kNow.secs - 60, 250'000'000)));
  auto rows = store::list_position_snapshots(j.store);
  ASSERT_TRUE(rows);
  EXPECT_THAT(*rows, ::testing::UnorderedElementsAre(
                         store::PositionRow{"acc", "MNQ", 0, 0.0, at(kNow.secs - 60, 250'000'000)},
                         store::PositionRow{"acc", "ES", -2, 5000.0, kNow}));
  RawDb db(j.path);
  EXPECT_EQ(db.scalar("SELECT ts FROM position_snapshots WHERE instrument = 'MNQ'"),
            "2025-03-05T14:06:09.250+00:00");

  db.exec("UPDATE position_snapshots SET ts = '2025-03-05' WHERE instrument = 'ES'");
  velto_log::testing::Capture cap;
  rows = store::list_position_snapshots(j.store);
  ASSERT_TRUE(rows) << rows.error().chain();
  EXPECT_THAT(*rows, ::testing::ElementsAre(
                         store::PositionRow{"acc", "MNQ", 0, 0.0, at(kNow.secs - 60, 250'000'000)}));
  const auto skipped = cap.messages(velto_log::Level::Warn, "qz_core::store");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_TRUE(skipped[0].starts_with("store: skipping unreadable position snapshot of ES (…): column 4 (ts)"))
      << skipped[0];
}
