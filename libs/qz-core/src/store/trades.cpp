#include "qz_core/store/store.hpp"
#include "store/db.hpp"
#include "store/rows.hpp"
#include "velto_unicode/unicode.hpp"

namespace qz_core::store {
namespace {

// Enumeration texts never fail a read: one exact text selects the second value.
TradeKind kind_from_text(std::string_view text) {
  return text == "tagged_moment" ? TradeKind::TaggedMoment : TradeKind::Trade;
}
Direction direction_from_text(std::string_view text) {
  return text == "short" ? Direction::Short : Direction::Long;
}

std::string path_text(const std::filesystem::path& path) {
  return velto_unicode::from_utf8_lossy(path.native());
}

std::optional<std::string> optional_time_text(const std::optional<velto_time::Instant>& t) {
  if (!t) return std::nullopt;
  return to_rfc3339(*t);
}

Result<Trade> read_pending_trade(const Statement& row) {
  Trade t;
  t.id = VELTO_TRY(row.text(0));
  t.kind = kind_from_text(VELTO_TRY(row.text(1)));
  t.instrument = VELTO_TRY(row.text(2));
  t.account = VELTO_TRY(row.text(3));
  t.direction = direction_from_text(VELTO_TRY(row.text(4)));
  t.entry_ts = VELTO_TRY(row.instant(5));
  t.exit_ts = VELTO_TRY(row.instant(6));
  t.size_peak = VELTO_TRY(row.u32(7));
  t.entry_avg_price = VELTO_TRY(row.real(8));
  t.pnl_points = VELTO_TRY(row.real(9));
  t.pnl_estimated = VELTO_TRY(row.flag(10));
  t.note = VELTO_TRY(row.optional_text(11));
  return t;
}

// Strips trailing separators, so "/a/b/" and "/a/b" name the same folder; "/" stays.
std::string without_trailing_separators(std::string text) {
  while (text.size() > 1 && text.back() == '/')
    text.pop_back();
  return text;
}

}  // namespace

namespace detail {

namespace {

// The trade's row written whole; the pending form also sets its clip status, in the same statement
// rather than an UPDATE after it.
constexpr std::string_view kUpsertTrade =
    "INSERT INTO trades\n"
    "  (id, kind, instrument, account, direction, entry_ts, exit_ts, size_peak, entry_avg_price, "
    "pnl_points, pnl_estimated, note)\n"
    "  VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)\n"
    "  ON CONFLICT(id) DO UPDATE SET\n"
    "  kind = excluded.kind, instrument = excluded.instrument,\n"
    "  account = excluded.account, direction = excluded.direction,\n"
    "  entry_ts = excluded.entry_ts, exit_ts = excluded.exit_ts,\n"
    "  size_peak = excluded.size_peak, entry_avg_price = excluded.entry_avg_price,\n"
    "  pnl_points = excluded.pnl_points, pnl_estimated = excluded.pnl_estimated,\n"
    "  note = excluded.note";
constexpr std::string_view kUpsertPendingTrade =
    "INSERT INTO trades\n"
    "  (id, kind, instrument, account, direction, entry_ts, exit_ts, size_peak, entry_avg_price, "
    "pnl_points, pnl_estimated, note, clip_status)\n"
    "  VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13)\n"
    "  ON CONFLICT(id) DO UPDATE SET\n"
    "  kind = excluded.kind, instrument = excluded.instrument,\n"
    "  account = excluded.account, direction = excluded.direction,\n"
    "  entry_ts = excluded.entry_ts, exit_ts = excluded.exit_ts,\n"
    "  size_peak = excluded.size_peak, entry_avg_price = excluded.entry_avg_price,\n"
    "  pnl_points = excluded.pnl_points, pnl_estimated = excluded.pnl_estimated,\n"
    "  note = excluded.note, clip_status = excluded.clip_status";

}  // namespace

Status upsert_trade_row(Connection& conn, const Trade& trade) {
  std::string entry = to_rfc3339(trade.entry_ts);
  std::string exit = to_rfc3339(trade.exit_ts);
  VELTO_TRY(execute_kept(conn, kUpsertTrade,
                         {trade.id, trade_kind_text(trade.kind), trade.instrument, trade.account,
                          direction_text(trade.direction), entry, exit, trade.size_peak,
                          trade.entry_avg_price, trade.pnl_points, trade.pnl_estimated, trade.note}));
  return {};
}

Status set_clip_status_row(Connection& conn, std::string_view trade_id, std::string_view status) {
  VELTO_TRY(execute_kept(conn, "UPDATE trades SET clip_status = ?2 WHERE id = ?1", {trade_id, status}));
  return {};
}

Status insert_clip_row(Connection& conn, const ClipRow& clip) {
  std::string start = to_rfc3339(clip.start_ts);
  std::string end = to_rfc3339(clip.end_ts);
  std::optional<std::string> footage_start = optional_time_text(clip.footage_start_ts);
  VELTO_TRY(
      execute(conn,
              "INSERT OR REPLACE INTO clips\n"
              "  (trade_id, source_id, path, start_ts, end_ts, label, source_label, kind, partial, "
              "truncated, footage_start_ts, process_name)\n"
              "  VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)",
              {clip.trade_id, clip.source_id, path_text(clip.path), start, end, clip.label, clip.source_label,
               trade_kind_text(clip.kind), clip.partial, clip.truncated, footage_start, clip.process_name}));
  return {};
}

Status store_pending_trade_rows(Connection& conn, const Trade& trade) {
  std::string entry = to_rfc3339(trade.entry_ts);
  std::string exit = to_rfc3339(trade.exit_ts);
  VELTO_TRY(
      execute_kept(conn, kUpsertPendingTrade,
                   {trade.id, trade_kind_text(trade.kind), trade.instrument, trade.account,
                    direction_text(trade.direction), entry, exit, trade.size_peak, trade.entry_avg_price,
                    trade.pnl_points, trade.pnl_estimated, trade.note, clip_status::kPending}));
  return {};
}

}  // namespace detail

Status upsert_trade(Store& store, const Trade& trade) {
  return store.with_lock([&](Connection& conn) { return detail::upsert_trade_row(conn, trade); });
}

Status set_clip_status(Store& store, std::string_view trade_id, std::string_view status) {
  return store.with_lock(
      [&](Connection& conn) { return detail::set_clip_status_row(conn, trade_id, status); });
}

Status store_pending_trade(Store& store, const Trade& trade) {
  return store.with_lock([&](Connection& conn) -> Status {
    auto txn = VELTO_TRY(Transaction::begin(conn));
    VELTO_TRY(detail::store_pending_trade_rows(conn, trade));
    return txn.commit();
  });
}

Status store_clip_outcome(Store& store, std::string_view trade_id, std::span<const ClipRow> clips,
                          std::string_view status) {
  return store.with_lock([&](Connection& conn) -> Status {
    auto txn = VELTO_TRY(Transaction::begin(conn));
    for (const ClipRow& clip : clips)
      VELTO_TRY(detail::insert_clip_row(conn, clip));
    VELTO_TRY(detail::set_clip_status_row(conn, trade_id, status));
    return txn.commit();
  });
}

Status set_excursion(Store& store, std::string_view trade_id, double mfe_points,
                     const std::optional<std::string>& mfe_at, double mae_points,
                     const std::optional<std::string>& mae_at, bool excursion_partial) {
  return store.with_lock([&](Connection& conn) -> Status {
    VELTO_TRY(execute(conn,
                      "UPDATE trades SET mfe_points = ?2, mfe_at = ?3, mae_points = ?4, mae_at = ?5, "
                      "excursion_partial = ?6 WHERE id = ?1",
                      {trade_id, mfe_points, mfe_at, mae_points, mae_at, excursion_partial}));
    return {};
  });
}

Status mark_trade_watched(Store& store, std::string_view trade_id) {
  // The clock is read before waiting for the lock.
  std::string now = to_rfc3339(store.now());
  return store.with_lock([&](Connection& conn) -> Status {
    VELTO_TRY(execute(conn, "UPDATE trades SET watched_at = ?2 WHERE id = ?1 AND watched_at IS NULL",
                      {trade_id, now}));
    return {};
  });
}

Status delete_trade(Store& store, std::string_view trade_id) {
  return store.with_lock([&](Connection& conn) -> Status {
    auto txn = VELTO_TRY(Transaction::begin(conn));
    for (std::string_view sql :
         {"DELETE FROM clips WHERE trade_id = ?1", "DELETE FROM trade_tags WHERE trade_id = ?1",
          "DELETE FROM trade_notes WHERE trade_id = ?1", "DELETE FROM moment_tags WHERE trade_id = ?1",
          "DELETE FROM trades WHERE id = ?1"}) {
      VELTO_TRY(execute(conn, sql, {trade_id}));
    }
    return txn.commit();
  });
}

Result<std::vector<std::string>> list_accounts(Store& store) {
  return store.with_lock([&](Connection& conn) {
    return query_rows(
        conn, "SELECT DISTINCT account FROM trades WHERE kind = 'trade' ORDER BY account COLLATE NOCASE", {},
        [](const Statement& row) { return row.text(0); });
  });
}

Result<std::vector<Trade>> pending_clip_trades(Store& store) {
  return store.with_lock([&](Connection& conn) {
    return query_readable_rows(
        conn,
        "SELECT id, kind, instrument, account, direction, entry_ts, exit_ts,\n"
        "  size_peak, COALESCE(entry_avg_price, 0.0), pnl_points, pnl_estimated, note\n"
        "  FROM trades WHERE clip_status = 'pending' ORDER BY entry_ts",
        {}, "trade", read_pending_trade);
  });
}

Result<std::optional<LastTrade>> last_trade_for(Store& store, std::string_view account,
                                                std::string_view instrument) {
  return store.with_lock([&](Connection& conn) {
    return query_optional(conn,
                          "SELECT id, direction, COALESCE(entry_avg_price, 0.0)\n"
                          "  FROM trades\n"
                          "  WHERE account = ?1 AND instrument = ?2 AND kind = 'trade'\n"
                          "  ORDER BY exit_ts DESC LIMIT 1",
                          {account, instrument}, [](const Statement& row) -> Result<LastTrade> {
                            LastTrade last;
                            last.id = VELTO_TRY(row.text(0));
                            last.direction = direction_from_text(VELTO_TRY(row.text(1)));
                            last.entry_avg_price = VELTO_TRY(row.real(2));
                            return last;
                          });
  });
}

Status insert_clip(Store& store, const ClipRow& clip) {
  return store.with_lock([&](Connection& conn) { return detail::insert_clip_row(conn, clip); });
}

Result<std::vector<std::string>> clip_paths(Store& store, std::string_view trade_id) {
  return store.with_lock([&](Connection& conn) {
    return query_rows(conn, "SELECT path FROM clips WHERE trade_id = ?1", {trade_id},
                      [](const Statement& row) { return row.text(0); });
  });
}

Result<std::uint64_t> rebase_clip_paths(const std::filesystem::path& database,
                                        const std::filesystem::path& old_prefix,
                                        const std::filesystem::path& new_prefix,
                                        std::chrono::milliseconds busy_timeout) {
  std::string old_text = without_trailing_separators(path_text(old_prefix));
  std::string new_text = without_trailing_separators(path_text(new_prefix));

  auto conn = VELTO_TRY_CTX(Connection::open(database, ConnectionOptions{busy_timeout}),
                            "open sqlite to rebase clip paths");
  auto has_clips =
      VELTO_TRY_CTX(query_optional(conn, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='clips'",
                                   {}, [](const Statement&) -> Result<bool> { return true; }),
                    "probe for the clips table");
  if (!has_clips || old_text.empty()) return std::uint64_t{0};

  // substr counts characters of a text value, so the prefix length is counted in code points.
  // A path is under the old folder when it is the folder itself or continues it with a separator:
  // a sibling such as ".../Velto2" shares the text but not the folder.
  auto n = static_cast<std::int64_t>(velto_unicode::count_code_points(old_text));
  return VELTO_TRY_CTX(execute(conn,
                               "UPDATE clips SET path = ?1 || substr(path, ?2)\n"
                               "  WHERE substr(path, 1, ?3) = ?4\n"
                               "  AND (length(path) = ?3 OR substr(path, ?2, 1) = '/')",
                               {new_text, n + 1, n, old_text}),
                       "rebase clips.path");
}

}  // namespace qz_core::store
