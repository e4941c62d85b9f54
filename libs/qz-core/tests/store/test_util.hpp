#pragma once

// Helpers for the journal tests: a journal in a temporary folder with a pinned clock, raw SQLite
// access beside the store, and the SQL-script fixtures of older journals.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "qz_core/store/store.hpp"
#include "store/db.hpp"
#include "velto_testing/temp_dir.hpp"

namespace store_test {

namespace store = qz_core::store;
using velto_time::Instant;

// 2025-03-05T14:07:09+00:00
inline constexpr Instant kNow{1741183629, 0};

inline Instant at(std::int64_t secs, std::uint32_t nanos = 0) {
  return Instant{secs, nanos};
}

inline store::OpenOptions pinned_options(Instant now = kNow) {
  store::OpenOptions options;
  options.clock = [now] { return now; };
  // Short waits for the tests that hold a lock from another connection.
  options.busy_timeout = std::chrono::milliseconds(50);
  options.probe_busy_timeout = std::chrono::milliseconds(50);
  return options;
}

// A plain connection of the test's own, outside the store.
class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
      throw std::runtime_error("open " + path.string());
    }
  }
  ~RawDb() { sqlite3_close(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string text = err != nullptr ? err : "?";
      sqlite3_free(err);
      throw std::runtime_error("exec: " + text + " in: " + sql);
    }
  }

  // Every row of a query, each column as text ("NULL" for NULL).
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      throw std::runtime_error(std::string("prepare: ") + sqlite3_errmsg(db_) + " in: " + sql);
    }
    std::vector<std::vector<std::string>> out;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        row.push_back(t != nullptr ? std::string(t, sqlite3_column_bytes(stmt, i)) : "NULL");
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) throw std::runtime_error(std::string("step: ") + sqlite3_errmsg(db_));
    return out;
  }

  // The first column of the first row.
  std::string scalar(const std::string& sql) {
    auto r = rows(sql);
    if (r.empty() || r[0].empty()) throw std::runtime_error("no row: " + sql);
    return r[0][0];
  }

  sqlite3* raw() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

inline std::filesystem::path fixture_path(const std::string& name) {
  return std::filesystem::path(VELTO_TEST_DATA_DIR) / "store" / name;
}

// Builds a journal file from one of the SQL-script fixtures.
inline void load_fixture(const std::filesystem::path& db, const std::string& name) {
  RawDb raw(db);
  raw.exec(velto_testing::read_file(fixture_path(name)));
}

// A store on a fresh journal in a temporary folder, with the pinned clock.
struct Journal {
  velto_testing::TempDir dir;
  std::filesystem::path path = dir / "app.db";
  store::Store store = open();

  store::Store open() {
    auto s = store::open(path, pinned_options());
    if (!s) throw std::runtime_error("open journal: " + s.error().chain());
    return std::move(*s);
  }
};

// name, type, notnull, default, pk, per column, in stored order.
using Columns = std::vector<std::vector<std::string>>;

inline Columns columns_of(RawDb& db, const std::string& table) {
  return db.rows("SELECT name, type, \"notnull\", COALESCE(dflt_value, '-'), pk FROM pragma_table_info('" +
                 table + "')");
}

inline const std::vector<std::pair<std::string, Columns>>& expected_schema() {
  static const std::vector<std::pair<std::string, Columns>> schema = {
      {"trades",
       {{"id", "TEXT", "0", "-", "1"},
        {"kind", "TEXT", "1", "'trade'", "0"},
        {"instrument", "TEXT", "1", "-", "0"},
        {"account", "TEXT", "1", "-", "0"},
        {"direction", "TEXT", "1", "-", "0"},
        {"entry_ts", "TEXT", "1", "-", "0"},
        {"exit_ts", "TEXT", "1", "-", "0"},
        {"size_peak", "INTEGER", "1", "-", "0"},
        {"pnl_points", "REAL", "1", "-", "0"},
        {"pnl_estimated", "INTEGER", "1", "-", "0"},
        {"note", "TEXT", "0", "-", "0"},
        {"clip_status", "TEXT", "1", "'ready'", "0"},
        {"entry_avg_price", "REAL", "0", "-", "0"},
        {"mfe_points", "REAL", "0", "-", "0"},
        {"mae_points", "REAL", "0", "-", "0"},
        {"mfe_at", "TEXT", "0", "-", "0"},
        {"mae_at", "TEXT", "0", "-", "0"},
        {"excursion_partial", "INTEGER", "1", "0", "0"},
        {"watched_at", "TEXT", "0", "-", "0"}}},
      {"clips",
       {{"trade_id", "TEXT", "1", "-", "1"},
        {"source_id", "TEXT", "1", "-", "2"},
        {"path", "TEXT", "1", "-", "0"},
        {"start_ts", "TEXT", "1", "-", "0"},
        {"end_ts", "TEXT", "1", "-", "0"},
        {"label", "TEXT", "1", "-", "0"},
        {"kind", "TEXT", "1", "-", "0"},
        {"partial", "INTEGER", "1", "0", "0"},
        {"truncated", "INTEGER", "1", "0", "0"},
        {"source_label", "TEXT", "0", "-", "0"},
        {"process_name", "TEXT", "0", "-", "0"},
        {"footage_start_ts", "TEXT", "0", "-", "0"}}},
      {"fills",
       {{"fill_id", "TEXT", "0", "-", "1"},
        {"instrument", "TEXT", "1", "-", "0"},
        {"account", "TEXT", "1", "-", "0"},
        {"side", "TEXT", "1", "-", "0"},
        {"size", "INTEGER", "1", "-", "0"},
        {"price", "REAL", "1", "-", "0"},
        {"timestamp", "TEXT", "1", "-", "0"}}},
      {"instruments", {{"root", "TEXT", "0", "-", "1"}, {"point_size", "REAL", "1", "-", "0"}}},
      {"settings", {{"key", "TEXT", "0", "-", "1"}, {"value", "TEXT", "1", "-", "0"}}},
      {"tags",
       {{"id", "TEXT", "0", "-", "1"},
        {"name", "TEXT", "1", "-", "0"},
        {"color", "TEXT", "1", "-", "0"},
        {"sort_order", "INTEGER", "1", "0", "0"},
        {"created_at", "TEXT", "1", "-", "0"}}},
      {"trade_tags", {{"trade_id", "TEXT", "1", "-", "1"}, {"tag_id", "TEXT", "1", "-", "2"}}},
      {"markers",
       {{"id", "TEXT", "0", "-", "1"},
        {"ts", "TEXT", "1", "-", "0"},
        {"note", "TEXT", "0", "-", "0"},
        {"clipped", "INTEGER", "1", "0", "0"},
        {"created_at", "TEXT", "1", "-", "0"}}},
      {"position_snapshots",
       {{"account", "TEXT", "1", "-", "1"},
        {"instrument", "TEXT", "1", "-", "2"},
        {"net", "INTEGER", "1", "-", "0"},
        {"avg_price", "REAL", "1", "-", "0"},
        {"ts", "TEXT", "1", "-", "0"}}},
      {"trade_notes",
       {{"trade_id", "TEXT", "0", "-", "1"},
        {"general_assessment", "TEXT", "0", "-", "0"},
        {"entry_exit", "TEXT", "0", "-", "0"},
        {"emotions", "TEXT", "0", "-", "0"},
        {"process_vs_outcome", "TEXT", "0", "-", "0"},
        {"learning", "TEXT", "0", "-", "0"},
        {"mood_rating", "INTEGER", "0", "-", "0"},
        {"updated_at", "TEXT", "1", "-", "0"}}},
      {"moment_tags",
       {{"id", "TEXT", "0", "-", "1"},
        {"trade_id", "TEXT", "1", "-", "0"},
        {"t_secs", "REAL", "1", "-", "0"},
        {"label", "TEXT", "1", "-", "0"},
        {"created_at", "TEXT", "1", "-", "0"}}},
  };
  return schema;
}

// Checks the whole file format: every table with its columns in stored order, the named indexes
// (with their columns), the unique name of tags and the journal settings left at SQLite's defaults.
inline void expect_current_schema(const std::filesystem::path& path) {
  RawDb db(path);
  std::vector<std::string> tables;
  for (auto& row : db.rows("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid")) {
    tables.push_back(row[0]);
  }
  std::vector<std::string> expected_tables;
  for (const auto& [name, cols] : expected_schema())
    expected_tables.push_back(name);
  EXPECT_THAT(tables, ::testing::UnorderedElementsAreArray(expected_tables));
  for (const auto& [name, cols] : expected_schema())
    EXPECT_EQ(columns_of(db, name), cols) << name;

  EXPECT_EQ(db.rows("SELECT name, tbl_name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL "
                    "ORDER BY name"),
            (std::vector<std::vector<std::string>>{{"idx_markers_ts", "markers"},
                                                   {"idx_moment_tags_trade", "moment_tags"},
                                                   {"idx_tags_rank", "tags"},
                                                   {"idx_trade_tags_tag_id", "trade_tags"},
                                                   {"idx_trades_direction", "trades"},
                                                   {"idx_trades_duration", "trades"},
                                                   {"idx_trades_entry_ts", "trades"},
                                                   {"idx_trades_instrument", "trades"},
                                                   {"idx_trades_pnl_points", "trades"},
                                                   {"idx_trades_size_peak", "trades"}}));
  // The trade list's sorts: each key, then the entry time.
  for (const auto& [index, columns] :
       std::vector<std::pair<std::string, std::string>>{{"idx_trades_entry_ts", "entry_ts"},
                                                        {"idx_trades_pnl_points", "pnl_points,entry_ts"},
                                                        {"idx_trades_instrument", "instrument,entry_ts"},
                                                        {"idx_trades_duration", "<expr>,entry_ts"},
                                                        {"idx_trades_size_peak", "size_peak,entry_ts"},
                                                        {"idx_trades_direction", "direction,entry_ts"}}) {
    EXPECT_EQ(
        db.scalar("SELECT group_concat(coalesce(name, '<expr>')) FROM pragma_index_info('" + index + "')"),
        columns)
        << index;
  }
  EXPECT_EQ(
      db.scalar("SELECT sql FROM sqlite_master WHERE name = 'idx_trades_duration'"),
      "CREATE INDEX idx_trades_duration ON trades((julianday(exit_ts) - julianday(entry_ts)), entry_ts)");
  EXPECT_EQ(db.scalar("SELECT group_concat(name) FROM pragma_index_info('idx_markers_ts')"), "ts");
  EXPECT_EQ(db.scalar("SELECT group_concat(name) FROM pragma_index_info('idx_moment_tags_trade')"),
            "trade_id");
  EXPECT_EQ(db.scalar("SELECT group_concat(name) FROM pragma_index_info('idx_trade_tags_tag_id')"), "tag_id");
  EXPECT_EQ(db.scalar("SELECT group_concat(name) FROM pragma_index_info('idx_tags_rank')"),
            "sort_order,name");
  EXPECT_EQ(db.scalar("SELECT group_concat(coll) FROM pragma_index_xinfo('idx_tags_rank') WHERE key = 1"),
            "BINARY,NOCASE");
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM sqlite_master WHERE type IN ('trigger', 'view')"), "0");
  // The tag name is unique without regard to ASCII case.
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM pragma_index_list('tags') WHERE \"unique\" = 1 AND origin = 'u'"),
            "1");

  EXPECT_EQ(db.scalar("PRAGMA journal_mode"), "delete");
  EXPECT_EQ(db.scalar("PRAGMA user_version"), "0");
}

inline qz_core::Trade sample_trade(std::string id, Instant entry = kNow) {
  qz_core::Trade t;
  t.id = std::move(id);
  t.instrument = "MNQ 03-25";
  t.account = "acc-1";
  t.direction = qz_core::Direction::Short;
  t.entry_ts = entry;
  t.exit_ts = entry.plus(std::chrono::seconds(90));
  t.size_peak = 3;
  t.entry_avg_price = 21010.25;
  t.pnl_points = 12.5;
  t.pnl_estimated = false;
  return t;
}

}  // namespace store_test
