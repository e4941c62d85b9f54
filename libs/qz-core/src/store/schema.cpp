#include <array>

#include <fmt/format.h>

#include "qz_core/store/store.hpp"
#include "store/db.hpp"
#include "velto_base/uuid.hpp"

namespace qz_core::store {
namespace {

// The tables as they were first created; later columns come from the upgrade steps, so a fresh
// journal and an upgraded one end with the same column order.
constexpr std::string_view kCreationBatch = R"sql(
CREATE TABLE IF NOT EXISTS trades (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL DEFAULT 'trade',
  instrument TEXT NOT NULL,
  account TEXT NOT NULL,
  direction TEXT NOT NULL,
  entry_ts TEXT NOT NULL,
  exit_ts TEXT NOT NULL,
  size_peak INTEGER NOT NULL,
  pnl_points REAL NOT NULL,
  pnl_estimated INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS clips (
  trade_id TEXT NOT NULL,
  source_id TEXT NOT NULL,
  path TEXT NOT NULL,
  start_ts TEXT NOT NULL,
  end_ts TEXT NOT NULL,
  label TEXT NOT NULL,
  kind TEXT NOT NULL,
  partial INTEGER NOT NULL DEFAULT 0,
  truncated INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (trade_id, source_id)
);
CREATE TABLE IF NOT EXISTS fills (
  fill_id TEXT PRIMARY KEY,
  instrument TEXT NOT NULL,
  account TEXT NOT NULL,
  side TEXT NOT NULL,
  size INTEGER NOT NULL,
  price REAL NOT NULL,
  timestamp TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS instruments (
  root TEXT PRIMARY KEY,
  point_size REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS tags (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE COLLATE NOCASE,
  color TEXT NOT NULL,
  sort_order INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS trade_tags (
  trade_id TEXT NOT NULL,
  tag_id TEXT NOT NULL,
  PRIMARY KEY (trade_id, tag_id)
);
CREATE TABLE IF NOT EXISTS markers (
  id TEXT PRIMARY KEY,
  ts TEXT NOT NULL,
  note TEXT,
  clipped INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_markers_ts ON markers(ts);
CREATE TABLE IF NOT EXISTS position_snapshots (
  account TEXT NOT NULL,
  instrument TEXT NOT NULL,
  net INTEGER NOT NULL,
  avg_price REAL NOT NULL,
  ts TEXT NOT NULL,
  PRIMARY KEY (account, instrument)
);
CREATE TABLE IF NOT EXISTS trade_notes (
  trade_id TEXT PRIMARY KEY,
  general_assessment TEXT,
  entry_exit TEXT,
  emotions TEXT,
  process_vs_outcome TEXT,
  learning TEXT,
  mood_rating INTEGER,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS moment_tags (
  id TEXT PRIMARY KEY,
  trade_id TEXT NOT NULL,
  t_secs REAL NOT NULL,
  label TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_moment_tags_trade ON moment_tags(trade_id);
)sql";

constexpr std::array<std::string_view, 8> kTagPalette = {"rose", "amber",  "lime",  "emerald",
                                                         "sky",  "violet", "slate", "pink"};

constexpr std::string_view kDuplicateColumn = "duplicate column name";

// A statement whose failure is dropped when SQLite's text contains `tolerated`; any other failure
// gets the step's context.
Status run_tolerant(Connection& conn, std::string_view sql, std::string_view tolerated, std::string context) {
  auto done = execute(conn, sql);
  if (done) return {};
  if (done.error().root_cause().find(tolerated) != std::string::npos) return {};
  return velto_base::fail(std::move(done.error()).context(std::move(context)));
}

Status add_watched_at(Connection& conn, const Clock& clock) {
  auto txn = VELTO_TRY(Transaction::begin(conn));
  auto added = execute(conn, "ALTER TABLE trades ADD COLUMN watched_at TEXT");
  if (!added) {
    if (added.error().root_cause().find(kDuplicateColumn) != std::string::npos) return {};
    return velto_base::fail(std::move(added.error()).context("add trades.watched_at column"));
  }
  // Trades that exist when the column arrives were seen before it existed: they count as watched
  // at this moment.
  VELTO_TRY_CTX(
      execute(conn, "UPDATE trades SET watched_at = ?1 WHERE watched_at IS NULL", {to_rfc3339(clock())}),
      "backfill trades.watched_at");
  return txn.commit();
}

// The older link table trade_tags(trade_id, tag) named tags by text. It becomes tag rows and
// links by tag id, all or nothing. Texts that differ only in ASCII letter case name one tag
// (the tags table cannot hold both), which takes the byte-wise smallest spelling.
Status convert_legacy_trade_tags(Connection& conn, const Clock& clock) {
  std::string created_at = to_rfc3339(clock());
  auto txn = VELTO_TRY(Transaction::begin(conn));
  // Only TEXT names: a NULL or non-text tag names nothing and its links are dropped. Read as
  // stored bytes, so the copy below matches them exactly.
  auto names = VELTO_TRY(query_rows(conn,
                                    "SELECT MIN(tag) AS name FROM trade_tags WHERE typeof(tag) = 'text' "
                                    "GROUP BY tag COLLATE NOCASE ORDER BY name COLLATE NOCASE",
                                    {}, [](const Statement& row) { return row.raw_text(0); }));
  for (std::size_t i = 0; i < names.size(); ++i) {
    VELTO_TRY(execute(conn,
                      "INSERT OR IGNORE INTO tags (id, name, color, sort_order, created_at) "
                      "VALUES (?1, ?2, ?3, ?4, ?5)",
                      {velto_base::uuid_v4(), names[i], kTagPalette[i % kTagPalette.size()],
                       static_cast<std::int64_t>(i), created_at}));
  }
  VELTO_TRY(execute(conn,
                    "CREATE TABLE trade_tags_new (trade_id TEXT NOT NULL, tag_id TEXT NOT NULL, "
                    "PRIMARY KEY (trade_id, tag_id))"));
  // OR IGNORE: one trade may carry two spellings of one merged tag.
  VELTO_TRY(
      execute(conn,
              "INSERT OR IGNORE INTO trade_tags_new (trade_id, tag_id) "
              "SELECT tt.trade_id, t.id FROM trade_tags tt JOIN tags t ON t.name = tt.tag COLLATE NOCASE"));
  VELTO_TRY(execute(conn, "DROP TABLE trade_tags"));
  VELTO_TRY(execute(conn, "ALTER TABLE trade_tags_new RENAME TO trade_tags"));
  VELTO_TRY(execute(conn, "CREATE INDEX IF NOT EXISTS idx_trade_tags_tag_id ON trade_tags(tag_id)"));
  return txn.commit();
}

}  // namespace

Status migrate(Connection& conn, const Clock& clock_in) {
  Clock clock = clock_in ? clock_in : Clock([] { return velto_time::Instant::now(); });

  VELTO_TRY(execute_batch(conn, kCreationBatch));
  // The older trade_tags form has no tag_id; its conversion below makes the index then.
  VELTO_TRY(run_tolerant(conn, "CREATE INDEX IF NOT EXISTS idx_trade_tags_tag_id ON trade_tags(tag_id)",
                         "no such column", "create idx_trade_tags_tag_id"));
  VELTO_TRY(run_tolerant(conn, "ALTER TABLE trades ADD COLUMN note TEXT", kDuplicateColumn,
                         "add trades.note column"));
  VELTO_TRY(run_tolerant(conn, "ALTER TABLE trades ADD COLUMN clip_status TEXT NOT NULL DEFAULT 'ready'",
                         kDuplicateColumn, "add trades.clip_status column"));
  static constexpr std::pair<std::string_view, std::string_view> kTradeColumns[] = {
      {"entry_avg_price", "REAL"}, {"mfe_points", "REAL"},
      {"mae_points", "REAL"},      {"mfe_at", "TEXT"},
      {"mae_at", "TEXT"},          {"excursion_partial", "INTEGER NOT NULL DEFAULT 0"},
  };
  for (const auto& [name, type] : kTradeColumns) {
    VELTO_TRY(run_tolerant(conn, fmt::format("ALTER TABLE trades ADD COLUMN {} {}", name, type),
                           kDuplicateColumn, fmt::format("add trades.{} column", name)));
  }
  // The trade list's sorts, each a walk of its index with newest entries first among equal
  // keys; the time index also serves the since and until bounds.
  static constexpr std::string_view kListIndexes[] = {
      "CREATE INDEX IF NOT EXISTS idx_trades_entry_ts ON trades(entry_ts)",
      "CREATE INDEX IF NOT EXISTS idx_trades_pnl_points ON trades(pnl_points, entry_ts)",
      "CREATE INDEX IF NOT EXISTS idx_trades_instrument ON trades(instrument, entry_ts)",
      "CREATE INDEX IF NOT EXISTS idx_trades_duration ON trades((julianday(exit_ts) - julianday(entry_ts)), "
      "entry_ts)",
      "CREATE INDEX IF NOT EXISTS idx_trades_size_peak ON trades(size_peak, entry_ts)",
      "CREATE INDEX IF NOT EXISTS idx_trades_direction ON trades(direction, entry_ts)",
      // The tags in the list's order, read with every list.
      "CREATE INDEX IF NOT EXISTS idx_tags_rank ON tags(sort_order, name COLLATE NOCASE)",
  };
  for (std::string_view sql : kListIndexes)
    VELTO_TRY_CTX(execute(conn, sql), "create the trade list's indexes");
  VELTO_TRY(add_watched_at(conn, clock));
  VELTO_TRY(run_tolerant(conn, "ALTER TABLE clips ADD COLUMN source_label TEXT", kDuplicateColumn,
                         "add clips.source_label column"));
  VELTO_TRY(run_tolerant(conn, "ALTER TABLE clips ADD COLUMN process_name TEXT", kDuplicateColumn,
                         "add clips.process_name column"));
  VELTO_TRY(run_tolerant(conn, "ALTER TABLE clips ADD COLUMN footage_start_ts TEXT", kDuplicateColumn,
                         "add clips.footage_start_ts column"));

  auto link_columns = VELTO_TRY(query_rows(conn, "PRAGMA table_info(trade_tags)", {},
                                           [](const Statement& row) { return row.raw_text(1); }));
  for (const auto& name : link_columns) {
    if (name == "tag") return convert_legacy_trade_tags(conn, clock);
  }
  return {};
}

}  // namespace qz_core::store
