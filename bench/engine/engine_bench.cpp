// The round-trip engine applying 1,000,000 fills over 10 accounts and 50 instruments: opens,
// adds, partial exits, exits to flat and flips, each fill with a new id (so the seen set holds
// every one of them at the end, as after a long day of trading). And the start-up rebuild of the
// engine from a journal of those 1,000,000 fills plus 10,000 position snapshots; the journal lives
// in $VELTO_BENCH_DIR (default: the temporary folder) and is made once. The rebuild runs beside
// its anchor, the straightforward path on the same journal: SQLite sorts the fills with ORDER BY
// and every fill goes through apply_fill, which builds (and here throws away) each closed trade.
// Run it pinned, e.g. taskset -c 0,1.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "qz_core/roundtrip/engine.hpp"
#include "qz_core/store/store.hpp"
#include "store/db.hpp"
#include "velto_testing/temp_dir.hpp"

namespace {

constexpr std::size_t kFills = 1'000'000;
constexpr int kAccounts = 10;
constexpr int kInstruments = 50;

// Deterministic fills: each (account, instrument) pair walks its own position with sizes 1-5, so
// roughly one fill in four closes or flips a round trip.
const std::vector<qz_core::Fill>& fills() {
  static const std::vector<qz_core::Fill> list = [] {
    std::mt19937_64 rng(42);
    std::vector<std::string> accounts, instruments;
    for (int a = 0; a < kAccounts; ++a)
      accounts.push_back("ACCT-" + std::to_string(1000 + a));
    const char* roots[] = {"NQ", "ES", "CL", "GC", "RTY", "YM", "MNQ", "MES", "ZB", "6E"};
    for (int i = 0; i < kInstruments; ++i)
      instruments.push_back(std::string(roots[i % 10]) + " " + std::to_string(3 + 3 * (i / 10)) + "-26");
    std::vector<std::int64_t> net(kAccounts * kInstruments, 0);

    std::vector<qz_core::Fill> out;
    out.reserve(kFills);
    velto_time::Instant t{1'773'482'400, 0};
    for (std::size_t n = 0; n < kFills; ++n) {
      int a = static_cast<int>(rng() % kAccounts), i = static_cast<int>(rng() % kInstruments);
      std::int64_t& pos = net[a * kInstruments + i];
      std::uint32_t size = 1 + static_cast<std::uint32_t>(rng() % 5);
      // Flat: open either way. Open: add, reduce, close exactly or flip.
      bool buy;
      if (pos == 0) {
        buy = rng() % 2 == 0;
      } else {
        switch (rng() % 4) {
          case 0:
            buy = pos > 0;
            break;  // add
          case 1:
            size = static_cast<std::uint32_t>(pos > 0 ? pos : -pos);
            [[fallthrough]];  // exact close
          default:
            buy = pos < 0;  // reduce or flip
        }
      }
      pos += buy ? size : -static_cast<std::int64_t>(size);
      t = t.plus(std::chrono::milliseconds(37));
      out.push_back(qz_core::Fill{"fill-" + std::to_string(n), instruments[i], accounts[a],
                                  buy ? qz_core::Side::Buy : qz_core::Side::Sell, size,
                                  20000.0 + static_cast<double>(rng() % 4000) * 0.25, t});
    }
    return out;
  }();
  return list;
}

void BM_ApplyFills(benchmark::State& state) {
  const auto& list = fills();
  std::size_t trades = 0;
  for (auto _ : state) {
    auto engine = qz_core::roundtrip::engine_new(qz_core::roundtrip::default_roots());
    trades = 0;
    for (const auto& f : list)
      trades += qz_core::roundtrip::apply_fill(engine, f).size();
    benchmark::DoNotOptimize(engine);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * list.size()));
  state.counters["trades"] = static_cast<double>(trades);
}
BENCHMARK(BM_ApplyFills)->Unit(benchmark::kMillisecond);

// The same fills a second time into a warm engine: every id is known, so each is one lookup.
void BM_ApplyKnownFills(benchmark::State& state) {
  const auto& list = fills();
  auto engine = qz_core::roundtrip::engine_new(qz_core::roundtrip::default_roots());
  for (const auto& f : list)
    qz_core::roundtrip::apply_fill(engine, f);
  for (auto _ : state) {
    for (const auto& f : list)
      benchmark::DoNotOptimize(qz_core::roundtrip::apply_fill(engine, f));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * list.size()));
}
BENCHMARK(BM_ApplyKnownFills)->Unit(benchmark::kMillisecond);

namespace fs = std::filesystem;

struct BenchJournal {
  velto_testing::TempDir tmp{velto_testing::bench_parent(), "velto-engine"};
  fs::path dir = tmp.path();
  qz_core::store::Store store;

  static qz_core::store::Store open(const fs::path& path) {
    auto s = qz_core::store::open(path);
    if (!s) throw std::runtime_error(s.error().chain());
    return std::move(*s);
  }

  BenchJournal() : store(open(dir / "app.db")) {
    auto run = [&](const char* sql) {
      store.with_lock([&](qz_core::store::Connection& c) {
        if (!qz_core::store::execute_batch(c, sql)) throw std::runtime_error(sql);
      });
    };
    // One transaction for the whole load; the store's own calls run inside it.
    run("BEGIN");
    for (const auto& f : fills())
      if (!qz_core::store::insert_fill(store, f)) throw std::runtime_error("insert_fill");
    std::mt19937_64 rng(7);
    for (std::size_t n = 0; n < 10'000; ++n) {
      // The first 500 name pairs that were traded, stamped before every fill: skipped as stale.
      // The others name accounts without fills: applied (those that are not flat).
      const qz_core::Fill& f = fills()[n];
      const bool stale = n < 500;
      const std::string account = stale ? f.account : "SNAP-" + std::to_string(n);
      const velto_time::Instant ts =
          stale ? velto_time::Instant{fills()[0].timestamp.secs - 1, 0} : f.timestamp;
      if (!qz_core::store::upsert_position_snapshot(store, account, f.instrument,
                                                    static_cast<std::int64_t>(rng() % 7) - 3, f.price, ts))
        throw std::runtime_error("upsert_position_snapshot");
    }
    run("COMMIT");
  }
};

BenchJournal& bench_journal() {
  static BenchJournal journal;
  return journal;
}

void BM_RehydrateFromJournal(benchmark::State& state) {
  BenchJournal& journal = bench_journal();
  qz_core::roundtrip::RehydrateSummary summary;
  for (auto _ : state) {
    auto engine = qz_core::roundtrip::engine_new(qz_core::roundtrip::default_roots());
    summary = qz_core::roundtrip::rehydrate(engine, journal.store);
    benchmark::DoNotOptimize(engine);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * summary.fills));
  state.counters["fills"] = static_cast<double>(summary.fills);
  state.counters["snapshots_applied"] = static_cast<double>(summary.snapshots);
  state.counters["snapshots_stale"] = static_cast<double>(summary.stale);
}
BENCHMARK(BM_RehydrateFromJournal)->Unit(benchmark::kMillisecond)->Iterations(3);

// The anchor: the same rebuild as the straightforward path does it.
void BM_RehydrateReference(benchmark::State& state) {
  namespace store = qz_core::store;
  namespace rt = qz_core::roundtrip;
  BenchJournal& journal = bench_journal();
  std::size_t fills = 0, applied = 0;
  for (auto _ : state) {
    auto engine = rt::engine_new(rt::default_roots());
    auto list = journal.store.with_lock([](store::Connection& c) {
      return store::query_rows(c,
                               "SELECT fill_id, instrument, account, side, size, price, timestamp\n"
                               "  FROM fills ORDER BY timestamp ASC, fill_id ASC",
                               {}, [](const store::Statement& r) -> velto_base::Result<qz_core::Fill> {
                                 qz_core::Fill f;
                                 f.fill_id = VELTO_TRY(r.text(0));
                                 f.instrument = VELTO_TRY(r.text(1));
                                 f.account = VELTO_TRY(r.text(2));
                                 f.side = VELTO_TRY(r.text(3)) == "sell" ? qz_core::Side::Sell
                                                                         : qz_core::Side::Buy;
                                 f.size = VELTO_TRY(r.u32(4));
                                 f.price = VELTO_TRY(r.real(5));
                                 f.timestamp = VELTO_TRY(r.instant(6));
                                 return f;
                               });
    });
    if (!list) {
      state.SkipWithError("reading the fills failed");
      return;
    }
    for (const auto& f : *list)
      rt::apply_fill(engine, f);
    fills = list->size();
    std::map<std::pair<std::string, std::string>, velto_time::Instant> newest;
    auto times = store::newest_fill_ts_per_key(journal.store);
    auto snapshots = store::list_position_snapshots(journal.store);
    if (!times || !snapshots) {
      state.SkipWithError("reading the snapshots failed");
      return;
    }
    for (auto& n : *times)
      newest.emplace(std::pair{n.account, n.instrument}, n.ts);
    applied = 0;
    for (const auto& row : *snapshots) {
      auto it = newest.find({row.account, row.instrument});
      if (it != newest.end() && row.ts < it->second) continue;
      applied += rt::reconcile_position(engine, row.instrument, row.account, row.net, row.avg_price, row.ts);
    }
    benchmark::DoNotOptimize(engine);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * fills));
  state.counters["fills"] = static_cast<double>(fills);
  state.counters["snapshots_applied"] = static_cast<double>(applied);
}
BENCHMARK(BM_RehydrateReference)->Unit(benchmark::kMillisecond)->Iterations(3);

// The floor: every fills row stepped through once, nothing read out of it.
void BM_ScanFillsRaw(benchmark::State& state) {
  BenchJournal& journal = bench_journal();
  std::size_t rows = 0;
  for (auto _ : state) {
    rows = 0;
    journal.store.with_lock([&](qz_core::store::Connection& c) {
      auto stmt = qz_core::store::query(
          c, "SELECT fill_id, instrument, account, side, size, price, timestamp FROM fills");
      while (stmt && stmt->step().value_or(false))
        ++rows;
    });
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_ScanFillsRaw)->Unit(benchmark::kMillisecond)->Iterations(3);

// The journal read alone, to tell the store's share from the engine's.
void BM_ListFillsFromJournal(benchmark::State& state) {
  BenchJournal& journal = bench_journal();
  for (auto _ : state) {
    auto list = qz_core::store::list_fills(journal.store);
    if (!list) state.SkipWithError("list_fills failed");
    benchmark::DoNotOptimize(list);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * fills().size()));
}
BENCHMARK(BM_ListFillsFromJournal)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
