// The journal's start-up and intake paths at scale: storing fills one by one (each its own
// transaction, as the local API stores them), replaying 100,000 fills, and finding the pending
// trades among 100,000. The journal lives in $VELTO_BENCH_DIR (default: the temporary folder);
// on a real disk each stored fill costs a sync, on tmpfs (/dev/shm) only the store's own work.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "qz_core/store/store.hpp"
#include "store/db.hpp"
#include "velto_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace store = qz_core::store;
using velto_time::Instant;

constexpr Instant kStart{1741183629, 0};

store::Store open_store(const fs::path& path) {
  auto s = store::open(path);
  if (!s) throw std::runtime_error(s.error().chain());
  return std::move(*s);
}

qz_core::Fill make_fill(std::int64_t i) {
  return qz_core::Fill{"fill-" + std::to_string(i),
                       i % 3 == 0 ? "ES 03-25" : "MNQ 03-25",
                       "acc-" + std::to_string(i % 4),
                       i % 2 == 0 ? qz_core::Side::Buy : qz_core::Side::Sell,
                       static_cast<std::uint32_t>(1 + i % 5),
                       21000.0 + static_cast<double>(i % 400) * 0.25,
                       kStart.plus(std::chrono::milliseconds(250 * i))};
}

qz_core::Trade make_trade(std::int64_t i) {
  qz_core::Trade t;
  t.id = "trade-" + std::to_string(i);
  t.instrument = "MNQ 03-25";
  t.account = "acc-" + std::to_string(i % 4);
  t.direction = i % 2 == 0 ? qz_core::Direction::Long : qz_core::Direction::Short;
  t.entry_ts = kStart.plus(std::chrono::seconds(60 * i));
  t.exit_ts = t.entry_ts.plus(std::chrono::seconds(45));
  t.size_peak = 2;
  t.entry_avg_price = 21000.25;
  t.pnl_points = static_cast<double>(i % 17) - 8.0;
  return t;
}

// Fills a journal quickly for the read benchmarks: one transaction, the store's own statements.
void bulk_fill(store::Store& s, std::int64_t n) {
  s.with_lock([&](store::Connection& conn) {
    auto txn = store::Transaction::begin(conn);
    for (std::int64_t i = 0; i < n; ++i) {
      auto f = make_fill(i);
      auto done =
          store::execute(conn,
                         "INSERT OR IGNORE INTO fills (fill_id, instrument, account, side, size, price, "
                         "timestamp) VALUES (?1,?2,?3,?4,?5,?6,?7)",
                         {f.fill_id, f.instrument, f.account, qz_core::side_text(f.side), f.size, f.price,
                          store::to_rfc3339(f.timestamp)});
      if (!done) throw std::runtime_error(done.error().chain());
    }
    if (!txn->commit()) throw std::runtime_error("commit");
  });
}

// One insert_fill per iteration: the latency of storing one fill.
void BM_InsertFill(benchmark::State& state) {
  velto_testing::TempDir dir{velto_testing::bench_parent(), "velto-store-bench"};
  auto s = open_store(dir / "app.db");
  std::int64_t i = 0;
  for (auto _ : state) {
    if (!store::insert_fill(s, make_fill(i++))) state.SkipWithError("insert_fill failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InsertFill)->Unit(benchmark::kMicrosecond);

// The intake's store work for one fill per iteration, beside the API benchmark's anchor (one
// prepared autocommit insert on a raw connection with SQLite's defaults): range(0) 0 a fill that
// opens or adds, 1 every second fill closing a round trip (the fill and its trade in one
// transaction, as the local API stores them). On tmpfs the ratio is the store's own CPU cost.
void BM_IntakeStore(benchmark::State& state) {
  velto_testing::TempDir dir{velto_testing::bench_parent(), "velto-store-bench"};
  auto s = open_store(dir / "app.db");
  const bool closing = state.range(0) != 0;
  std::int64_t i = 0;
  for (auto _ : state) {
    const auto f = make_fill(i);
    const qz_core::Trade t = make_trade(i);
    const bool closes = closing && i % 2 == 1;
    ++i;
    if (!store::insert_fill_with_trades(s, f, closes ? std::span(&t, 1) : std::span<const qz_core::Trade>{}))
      state.SkipWithError("insert_fill_with_trades failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IntakeStore)->ArgName("closing")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_IntakeStoreAnchor(benchmark::State& state) {
  velto_testing::TempDir dir{velto_testing::bench_parent(), "velto-store-anchor"};
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  if (sqlite3_open_v2((dir / "anchor.db").c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                      nullptr) != SQLITE_OK ||
      sqlite3_exec(db,
                   "CREATE TABLE fills (fill_id TEXT PRIMARY KEY, instrument TEXT NOT NULL, account TEXT NOT "
                   "NULL, side TEXT NOT NULL, size INTEGER NOT NULL, price REAL NOT NULL, timestamp TEXT NOT "
                   "NULL)",
                   nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db, "INSERT OR IGNORE INTO fills VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)", -1, &insert,
                         nullptr) != SQLITE_OK) {
    state.SkipWithError("anchor journal");
    return;
  }
  std::int64_t i = 0;
  for (auto _ : state) {
    const auto f = make_fill(i++);
    const std::string ts = store::to_rfc3339(f.timestamp);
    sqlite3_bind_text(insert, 1, f.fill_id.data(), static_cast<int>(f.fill_id.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, f.instrument.data(), static_cast<int>(f.instrument.size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 3, f.account.data(), static_cast<int>(f.account.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 4, f.side == qz_core::Side::Buy ? "buy" : "sell", -1, SQLITE_STATIC);
    sqlite3_bind_int64(insert, 5, f.size);
    sqlite3_bind_double(insert, 6, f.price);
    sqlite3_bind_text(insert, 7, ts.data(), static_cast<int>(ts.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(insert) != SQLITE_DONE) state.SkipWithError("anchor insert failed");
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IntakeStoreAnchor)->Unit(benchmark::kMicrosecond);

// 100,000 fills stored one by one into a fresh journal (one run: the table only grows).
void BM_Insert100kFills(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  velto_testing::TempDir dir{velto_testing::bench_parent(), "velto-store-bench"};
  auto s = open_store(dir / "app.db");
  for (auto _ : state) {
    for (std::int64_t i = 0; i < n; ++i) {
      if (!store::insert_fill(s, make_fill(i))) state.SkipWithError("insert_fill failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_Insert100kFills)->Arg(100'000)->Iterations(1)->Unit(benchmark::kMillisecond);

// The start-up replay read: every fill, in replay order.
void BM_ListFills(benchmark::State& state) {
  velto_testing::TempDir dir{velto_testing::bench_parent(), "velto-store-bench"};
  auto s = open_store(dir / "app.db");
  bulk_fill(s, state.range(0));
  for (auto _ : state) {
    auto fills = store::list_fills(s);
    if (!fills || static_cast<std::int64_t>(fills->size()) != state.range(0))
      state.SkipWithError("list_fills");
    benchmark::DoNotOptimize(fills);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ListFills)->Arg(100'000)->Unit(benchmark::kMillisecond);

// The start-up recovery read among 100,000 trades, with few of them pending and with all.
void BM_PendingClipTrades(benchmark::State& state) {
  const std::int64_t total = state.range(0);
  const std::int64_t pending = state.range(1);
  velto_testing::TempDir dir{velto_testing::bench_parent(), "velto-store-bench"};
  auto s = open_store(dir / "app.db");
  s.with_lock([&](store::Connection& conn) {
    auto txn = store::Transaction::begin(conn);
    for (std::int64_t i = 0; i < total; ++i) {
      auto t = make_trade(i);
      // Spread the pending ones over the table.
      bool is_pending = pending > 0 && i % (total / pending) == 0;
      auto done =
          store::execute(conn,
                         "INSERT INTO trades (id, kind, instrument, account, direction, entry_ts, exit_ts, "
                         "size_peak, entry_avg_price, pnl_points, pnl_estimated, note, clip_status) "
                         "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13)",
                         {t.id, qz_core::trade_kind_text(t.kind), t.instrument, t.account,
                          qz_core::direction_text(t.direction), store::to_rfc3339(t.entry_ts),
                          store::to_rfc3339(t.exit_ts), t.size_peak, t.entry_avg_price, t.pnl_points,
                          t.pnl_estimated, t.note, is_pending ? "pending" : "ready"});
      if (!done) throw std::runtime_error(done.error().chain());
    }
    if (!txn->commit()) throw std::runtime_error("commit");
  });
  for (auto _ : state) {
    auto trades = store::pending_clip_trades(s);
    if (!trades || static_cast<std::int64_t>(trades->size()) != pending)
      state.SkipWithError("pending_clip_trades");
    benchmark::DoNotOptimize(trades);
  }
  state.counters["pending"] = static_cast<double>(pending);
}
BENCHMARK(BM_PendingClipTrades)
    ->Args({100'000, 100})
    ->Args({100'000, 100'000})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
