#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include <sqlite3.h>

#include "qz_core/api/account_mask.hpp"
#include "qz_core/store/store.hpp"
#include "store/db.hpp"
#include "store/fill_stream.hpp"
#include "store/rows.hpp"
#include "velto_time/time.hpp"
#include "velto_unicode/unicode.hpp"

namespace qz_core::store {
namespace {

Side side_from_text(std::string_view text) {
  return text == "sell" ? Side::Sell : Side::Buy;
}

constexpr std::string_view kFillsInStorageOrder =
    "SELECT fill_id, instrument, account, side, size, price, timestamp\n"
    "  FROM fills";

// One fills row into `f`; `ts` gets the stored time text, valid until the next step.
Status read_fill(const Statement& row, Fill& f, std::string_view& ts) {
  f.fill_id = VELTO_TRY(row.text(0));
  f.instrument = VELTO_TRY(row.text(1));
  f.account = VELTO_TRY(row.text(2));
  f.side = side_from_text(VELTO_TRY(row.text_view(3)));
  // Only sizes in the unsigned 32-bit range are ever written; anything else is a damaged row.
  f.size = VELTO_TRY(row.u32(4));
  f.price = VELTO_TRY(row.real(5));
  ts = VELTO_TRY(row.text_view(6));
  f.timestamp = VELTO_TRY(row.instant_of(6, ts));
  return {};
}

// "{instrument} ({masked account})" of a row whose first two columns are account and instrument.
std::string account_and_instrument(const Statement& row) {
  auto account = row.text_view(0);
  auto instrument = row.text_view(1);
  return std::string(instrument ? *instrument : "?") + " (" + (account ? api::mask_account(*account) : "?") +
         ")";
}

bool all_ascii(std::string_view text) {
  std::uint64_t seen = 0;
  std::size_t i = 0;
  for (std::uint64_t word; i + 8 <= text.size(); i += 8) {
    std::memcpy(&word, text.data() + i, 8);
    seen |= word;
  }
  for (; i < text.size(); ++i)
    seen |= static_cast<unsigned char>(text[i]);
  return (seen & 0x8080808080808080ULL) == 0;
}

// Fills are never deleted, so the largest rowid is the row count, near enough to size a list
// once instead of moving it on every growth.
Result<std::size_t> row_count_hint(Connection& conn) {
  auto count = VELTO_TRY(query_optional(conn, "SELECT MAX(rowid) FROM fills", {},
                                        [](const Statement& r) { return r.optional_integer(0); }));
  if (!count || !*count || **count <= 0) return std::size_t{0};
  return static_cast<std::size_t>(std::min<std::int64_t>(**count, std::int64_t{1} << 26));
}

}  // namespace

namespace detail {

Status insert_fill_row(Connection& conn, const Fill& fill) {
  std::string ts = to_rfc3339(fill.timestamp);
  VELTO_TRY(execute_kept(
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
    // One statement is atomic and durable on its own; BEGIN and COMMIT around it would only add
    // work, not safety.
    if (closed.empty()) return detail::insert_fill_row(conn, fill);
    auto txn = VELTO_TRY(Transaction::begin(conn));
    VELTO_TRY(detail::insert_fill_row(conn, fill));
    for (const Trade& trade : closed)
      VELTO_TRY(detail::store_pending_trade_rows(conn, trade));
    return txn.commit();
  });
}

Status FillGroup::add(const Fill& fill, std::span<const Trade> closed) {
  // A single statement that fails takes back only itself; a fill with trades needs a savepoint.
  if (closed.empty()) return detail::insert_fill_row(conn_, fill);
  VELTO_TRY(conn_.execute_kept("SAVEPOINT fill", {}));
  Status written = [&]() -> Status {
    VELTO_TRY(detail::insert_fill_row(conn_, fill));
    for (const Trade& trade : closed)
      VELTO_TRY(detail::store_pending_trade_rows(conn_, trade));
    VELTO_TRY(conn_.execute_kept("RELEASE fill", {}));
    return {};
  }();
  // Were its writes not taken back, they would be committed with the others.
  if (!written && !conn_.autocommit() && !execute_batch(conn_, "ROLLBACK TO fill; RELEASE fill"))
    broken_ = true;
  return written;
}

bool FillGroup::lost() const {
  return broken_ || conn_.autocommit();
}

Status store_fill_group(Store& store, const std::function<Status(FillGroup&)>& body) {
  return store.with_lock([&](Connection& conn) -> Status {
    auto txn = VELTO_TRY(Transaction::begin(conn));
    FillGroup group(conn);
    VELTO_TRY(body(group));
    if (group.lost()) return velto_base::fail("the fill group's transaction is lost");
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
  // Read in storage order and sorted here: the table has no index on the timestamp, and SQLite's
  // sorter over a long journal costs more than the whole read. The texts are kept for the sort,
  // since the order is that of the stored texts (bytes), not of the instants they parse to.
  std::vector<Fill> fills;
  std::string stamps;             // every timestamp text, back to back
  std::vector<std::size_t> ends;  // where each fill's text ends in `stamps`
  VELTO_TRY(store.with_lock([&](Connection& conn) -> Status {
    if (const std::size_t n = VELTO_TRY(row_count_hint(conn)); n > 0) {
      fills.reserve(n);
      ends.reserve(n);
      stamps.reserve(n * 32);
    }
    auto stmt = VELTO_TRY(query(conn, kFillsInStorageOrder));
    while (VELTO_TRY(stmt.step())) {
      Fill f;
      std::string_view ts;
      if (auto read = read_fill(stmt, f, ts); !read) {
        skip_unreadable_row("fill", first_column_text(stmt), read.error());
        continue;
      }
      stamps.append(ts);
      ends.push_back(stamps.size());
      fills.push_back(std::move(f));
    }
    return {};
  }));

  auto stamp = [&](std::size_t i) {
    std::size_t begin = i == 0 ? 0 : ends[i - 1];
    return std::string_view(stamps).substr(begin, ends[i] - begin);
  };
  auto before = [&](std::size_t a, std::size_t b) {
    if (int c = stamp(a).compare(stamp(b)); c != 0) return c < 0;
    return fills[a].fill_id < fills[b].fill_id;
  };
  // Fills are mostly stored in time order already; then there is nothing to move.
  bool in_order = true;
  for (std::size_t i = 1; i < fills.size() && in_order; ++i)
    in_order = before(i - 1, i);
  if (in_order) return fills;

  std::vector<std::size_t> order(fills.size());
  for (std::size_t i = 0; i < order.size(); ++i)
    order[i] = i;
  std::sort(order.begin(), order.end(), before);
  std::vector<Fill> sorted;
  sorted.reserve(fills.size());
  for (std::size_t i : order)
    sorted.push_back(std::move(fills[i]));
  return sorted;
}

bool FillRows::read(std::size_t i, Fill& fill) const {
  const Row& r = rows_[i];
  const std::string_view all(texts_.data() + r.start, std::size_t{r.id} + r.instrument + r.account + r.time);
  const std::string_view id = all.substr(0, r.id);
  const std::string_view instrument = all.substr(r.id, r.instrument);
  const std::string_view account = all.substr(r.id + std::size_t{r.instrument}, r.account);
  const std::string_view time = all.substr(all.size() - r.time);
  // Stored texts are mostly ASCII: one look over the row's texts together, each one only when not.
  if (!all_ascii(all) && !(velto_unicode::is_valid_utf8(id) && velto_unicode::is_valid_utf8(instrument) &&
                           velto_unicode::is_valid_utf8(account) && velto_unicode::is_valid_utf8(time)))
    return false;
  auto parsed = velto_time::parse_rfc3339(time);
  if (!parsed) return false;
  fill.fill_id.assign(id);
  fill.instrument.assign(instrument);
  fill.account.assign(account);
  fill.side = r.side;
  fill.size = r.size;
  fill.price = r.price;
  fill.timestamp = parsed->utc;
  return true;
}

Result<FillStream> stream_fills_in_order(Store& store, const std::function<void(std::size_t)>& expect,
                                         const std::function<bool(FillRows&)>& sink) {
  // The reading thread's part is kept to stepping and copying: each row's checks and parsing are
  // left to the thread that takes the run, so the two share the work.
  constexpr std::size_t kRun = 1024;
  return store.with_lock([&](Connection& conn) -> Result<FillStream> {
    expect(VELTO_TRY(row_count_hint(conn)));
    auto stmt = VELTO_TRY(query(conn, kFillsInStorageOrder));
    sqlite3_stmt* raw = stmt.raw();
    // Each column is taken once and read through its value, as the statement's own readers do.
    sqlite3_value* column[7];
    auto text_at = [&column](int col) {
      const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(column[col]));
      const int size = sqlite3_value_bytes(column[col]);
      return bytes != nullptr ? std::string_view(bytes, static_cast<std::size_t>(size)) : std::string_view();
    };
    FillRows run;
    run.rows_.reserve(kRun);
    std::string last_id, last_time;  // the last row handed over, for the first of the next run
    bool first = true;
    while (VELTO_TRY(stmt.step())) {
      for (int col = 0; col < 7; ++col)
        column[col] = sqlite3_column_value(raw, col);
      for (int col : {0, 1, 2, 3, 6})
        if (sqlite3_value_type(column[col]) != SQLITE_TEXT) return FillStream::Unreadable;
      if (sqlite3_value_type(column[4]) != SQLITE_INTEGER) return FillStream::Unreadable;
      const std::int64_t size = sqlite3_value_int64(column[4]);
      if (size < 0 || size > 0xFFFFFFFFLL) return FillStream::Unreadable;
      const int price_type = sqlite3_value_type(column[5]);
      if (price_type != SQLITE_INTEGER && price_type != SQLITE_FLOAT) return FillStream::Unreadable;
      const double price = price_type == SQLITE_INTEGER ? static_cast<double>(sqlite3_value_int64(column[5]))
                                                        : sqlite3_value_double(column[5]);
      const std::string_view side = text_at(3);
      if (side != "buy" && side != "sell" && !velto_unicode::is_valid_utf8(side))
        return FillStream::Unreadable;
      const std::string_view id = text_at(0), instrument = text_at(1), account = text_at(2),
                             time = text_at(6);

      if (!first) {
        std::string_view before_id = last_id, before_time = last_time;
        if (!run.rows_.empty()) {
          const FillRows::Row& b = run.rows_.back();
          before_id = std::string_view(run.texts_).substr(b.start, b.id);
          before_time =
              std::string_view(run.texts_).substr(b.start + b.id + b.instrument + b.account, b.time);
        }
        const int c = time.compare(before_time);
        if (c < 0 || (c == 0 && !(before_id < id))) return FillStream::OutOfOrder;
      }
      first = false;

      run.rows_.push_back(FillRows::Row{run.texts_.size(), static_cast<std::uint32_t>(id.size()),
                                        static_cast<std::uint32_t>(instrument.size()),
                                        static_cast<std::uint32_t>(account.size()),
                                        static_cast<std::uint32_t>(time.size()),
                                        static_cast<std::uint32_t>(size), side_from_text(side), price});
      run.texts_.append(id).append(instrument).append(account).append(time);
      if (run.rows_.size() == kRun) {
        last_id.assign(id);
        last_time.assign(time);
        if (!sink(run)) return FillStream::Unreadable;
        run.clear();
      }
    }
    if (!run.empty() && !sink(run)) return FillStream::Unreadable;
    return FillStream::Complete;
  });
}

Result<std::vector<NewestFill>> newest_fill_ts_per_key(Store& store) {
  return store.with_lock([&](Connection& conn) {
    return query_readable_rows(
        conn, "SELECT account, instrument, MAX(timestamp) FROM fills GROUP BY account, instrument", {},
        "newest fill of", account_and_instrument, [](const Statement& row) -> Result<NewestFill> {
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
    return query_readable_rows(conn, "SELECT account, instrument, net, avg_price, ts FROM position_snapshots",
                               {}, "position snapshot of", account_and_instrument,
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
