#include "qz_core/store/store.hpp"
#include "store/db.hpp"
#include "store/rows.hpp"

namespace qz_core::store {
namespace {

Side side_from_text(std::string_view text) {
  return text == "sell" ? Side::Sell : Side::Buy;
}

Result<Fill> read_fill(const Statement& row) {
  Fill f;
  f.fill_id = VELTO_TRY(row.text(0));
  f.instrument = VELTO_TRY(row.text(1));
  f.account = VELTO_TRY(row.text(2));
  f.side = side_from_text(VELTO_TRY(row.text(3)));
  // Only sizes in the unsigned 32-bit range are ever written; anything else is a damaged row.
  f.size = VELTO_TRY(row.u32(4));
  f.price = VELTO_TRY(row.real(5));
  f.timestamp = VELTO_TRY(row.instant(6));
  return f;
}

}  // namespace

namespace detail {

Status insert_fill_row(Connection& conn, const Fill& fill) {
  std::string ts = to_rfc3339(fill.timestamp);
  VELTO_TRY(execute(
      conn,
      "INSERT OR IGNORE INTO fills\n"
      "  (fill_id, instrument, account, side, size, price, timestamp)\n"
      "  VALUES (?1,?2,?3,?4,?5,?6,?7)",
      {fill.fill_id, fill.instrument, fill.account, side_text(fill.side), fill.size, fill.price, ts}));
  return {};
}

}  // namespace detail

Status insert_fill(Store& store, const Fill& fill) {
  return store.with_lock([&](Connection& conn) { return detail::insert_fill_row(conn, fill); });
}

Status insert_fill_with_trades(Store& store, const Fill& fill, std::span<const Trade> closed) {
  return store.with_lock([&](Connection& conn) -> Status {
    auto txn = VELTO_TRY(Transaction::begin(conn));
    VELTO_TRY(detail::insert_fill_row(conn, fill));
    for (const Trade& trade : closed)
      VELTO_TRY(detail::store_pending_trade_rows(conn, trade));
    return txn.commit();
  });
}

Status upsert_position_snapshot(Store& store, std::string_view account, std::string_view instrument,
                                std::int64_t net, double avg_price, const velto_time::Instant& ts) {
  std::string ts_text = to_rfc3339(ts);
  return store.with_lock([&](Connection& conn) -> Status {
    VELTO_TRY(execute(conn,
                      "INSERT OR REPLACE INTO position_snapshots\n"
                      "  (account, instrument, net, avg_price, ts)\n"
                      "  VALUES (?1,?2,?3,?4,?5)",
                      {account, instrument, net, avg_price, ts_text}));
    return {};
  });
}

Result<std::vector<Fill>> list_fills(Store& store) {
  return store.with_lock([&](Connection& conn) {
    return query_rows(conn,
                      "SELECT fill_id, instrument, account, side, size, price, timestamp\n"
                      "  FROM fills ORDER BY timestamp ASC, fill_id ASC",
                      {}, read_fill);
  });
}

Result<std::vector<NewestFill>> newest_fill_ts_per_key(Store& store) {
  return store.with_lock([&](Connection& conn) {
    return query_rows(conn,
                      "SELECT account, instrument, MAX(timestamp) FROM fills GROUP BY account, instrument",
                      {}, [](const Statement& row) -> Result<NewestFill> {
                        NewestFill n;
                        n.account = VELTO_TRY(row.text(0));
                        n.instrument = VELTO_TRY(row.text(1));
                        n.ts = VELTO_TRY(row.instant(2));
                        return n;
                      });
  });
}

Result<std::vector<PositionRow>> list_position_snapshots(Store& store) {
  return store.with_lock([&](Connection& conn) {
    return query_rows(conn, "SELECT account, instrument, net, avg_price, ts FROM position_snapshots", {},
                      [](const Statement& row) -> Result<PositionRow> {
                        PositionRow p;
                        p.account = VELTO_TRY(row.text(0));
                        p.instrument = VELTO_TRY(row.text(1));
                        p.net = VELTO_TRY(row.integer(2));
                        p.avg_price = VELTO_TRY(row.real(3));
                        p.ts = VELTO_TRY(row.instant(4));
                        return p;
                      });
  });
}

}  // namespace qz_core::store
