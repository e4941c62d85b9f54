// The round-trip engine applying 1,000,000 fills over 10 accounts and 50 instruments: opens,
// adds, partial exits, exits to flat and flips, each fill with a new id (so the seen set holds
// every one of them at the end, as after a long day of trading). And the start-up rebuild of the
// engine from a journal of those 1,000,000 fills plus 10,000 position snapshots; the journal lives
// in $VELTO_BENCH_DIR (default: the temporary folder) and is made once. The rebuild runs beside
// its anchor, the straightforward path on the same journal: SQLite sorts the fills with ORDER BY
// and every fill goes through apply_fill, which builds (and here throws away) each closed trade.
// Its floor is one SELECT of the columns the rebuild reads, each column read; the two are also
// run round by round beside each other. Run it pinned, e.g. taskset -c 0,1.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "qz_core/roundtrip/engine.hpp"
#include "qz_core/store/store.hpp"
#include "rounds.hpp"
#include "store/db.hpp"
#include "store/fill_stream.hpp"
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
// Wall time, and CPU time of every thread: the journal is read on a thread of its own.
BENCHMARK(BM_RehydrateFromJournal)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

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
BENCHMARK(BM_RehydrateReference)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

// The floor: one SELECT of the columns the rebuild reads, every row stepped through and each
// column read in its stored type (the texts as bytes), nothing kept. The rebuild's own reading
// checks and copies what it reads, and an engine is built from it besides. Not alike: the floor
// reads through the column calls (sqlite3_column_text, _bytes, ...), the rebuild takes each
// column's value once (sqlite3_column_value) and reads it from there, which costs less per column.
std::size_t select_fill_columns(BenchJournal& journal) {
  std::size_t rows = 0, bytes = 0;
  double sum = 0;
  journal.store.with_lock([&](qz_core::store::Connection& c) {
    auto stmt = qz_core::store::query(
        c, "SELECT fill_id, instrument, account, side, size, price, timestamp FROM fills");
    if (!stmt) throw std::runtime_error("the fills could not be selected");
    sqlite3_stmt* raw = stmt->raw();
    while (stmt->step().value_or(false)) {
      for (int col : {0, 1, 2, 3, 6}) {
        benchmark::DoNotOptimize(sqlite3_column_text(raw, col));
        bytes += static_cast<std::size_t>(sqlite3_column_bytes(raw, col));
      }
      sum += static_cast<double>(sqlite3_column_int64(raw, 4)) + sqlite3_column_double(raw, 5);
      ++rows;
    }
  });
  benchmark::DoNotOptimize(bytes);
  benchmark::DoNotOptimize(sum);
  return rows;
}

void BM_SelectFillColumns(benchmark::State& state) {
  BenchJournal& journal = bench_journal();
  std::size_t rows = 0;
  for (auto _ : state)
    rows = select_fill_columns(journal);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_SelectFillColumns)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

// The rebuild and its floor round by round, in alternating order, so that a machine shared with
// other work loads both alike: each one's median wall and CPU time (the rebuild's over every
// thread), and the median of the rounds' ratios. Each round also runs the rebuild's reading
// thread's part alone (the journal stepped and copied into runs, nothing replayed): the rest of
// the rebuild's CPU time is the replaying thread's. On a machine busy enough that the two threads
// share one core, the wall time is their sum; with two cores to itself, it is near the larger
// part, which busiest_thread_over_select gives against the floor's CPU time.
void BM_RehydrateBesideSelect(benchmark::State& state) {
  BenchJournal& journal = bench_journal();
  auto timed = [](auto&& body) { return ::timed(CLOCK_PROCESS_CPUTIME_ID, body); };
  auto rebuild = [&] {
    return timed([&] {
      auto engine = qz_core::roundtrip::engine_new(qz_core::roundtrip::default_roots());
      auto summary = qz_core::roundtrip::rehydrate(engine, journal.store);
      if (summary.fills != kFills) throw std::runtime_error("the rebuild did not replay every fill");
      benchmark::DoNotOptimize(engine);
    });
  };
  auto select = [&] { return timed([&] { select_fill_columns(journal); }); };
  auto read_runs = [&] {
    return timed([&] {
      std::size_t rows = 0;
      auto read = qz_core::store::stream_fills_in_order(
          journal.store, [](std::size_t) {},
          [&](qz_core::store::FillRows& run) {
            rows += run.size();
            return true;
          });
      if (!read || *read != qz_core::store::FillStream::Complete || rows != kFills)
        throw std::runtime_error("the fills were not read in order");
    });
  };
  std::vector<double> rebuilds, rebuild_cpus, selects, select_cpus, reads, wall_ratios, cpu_ratios, busiest;
  bool rebuild_first = true;
  for (auto _ : state) {
    const auto [r, s] = alternating(rebuild_first, rebuild, select);
    const Took rd = read_runs();
    state.SetIterationTime(r.wall);
    rebuilds.push_back(r.wall);
    rebuild_cpus.push_back(r.cpu);
    selects.push_back(s.wall);
    select_cpus.push_back(s.cpu);
    reads.push_back(rd.cpu);
    wall_ratios.push_back(r.wall / s.wall);
    cpu_ratios.push_back(r.cpu / s.cpu);
    busiest.push_back(std::max(rd.cpu, r.cpu - rd.cpu) / s.cpu);
  }
  state.counters["rehydrate_ms"] = median(rebuilds) * 1e3;
  state.counters["rehydrate_cpu_ms"] = median(rebuild_cpus) * 1e3;
  state.counters["select_ms"] = median(selects) * 1e3;
  state.counters["select_cpu_ms"] = median(select_cpus) * 1e3;
  state.counters["read_cpu_ms"] = median(reads) * 1e3;
  state.counters["rehydrate_over_select"] = median(wall_ratios);
  state.counters["rehydrate_over_select_cpu"] = median(cpu_ratios);
  state.counters["busiest_thread_over_select"] = median(busiest);
}
BENCHMARK(BM_RehydrateBesideSelect)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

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
BENCHMARK(BM_ListFillsFromJournal)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
