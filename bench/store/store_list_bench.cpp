// The trade list at scale: list_trades over 1,000, 10,000 and 100,000 trades with 2 to 4 clips
// each, 20 tags and about one tag link per trade, with the page's default filter (everything,
// newest first), a heavy filter and the duration sort; each beside its anchor, the same rows read
// with plain SQL (the list, the clips, the tags: three statements stepped through, nothing built).
// The default list written as the command's answer, and the writing alone (its bytes a counter),
// and the answer kept for an unchanged journal. The first list after opening the journal, which
// starts with SQLite's page cache empty (the file itself is in the system's cache), paired round by
// round with the plain SQL on a fresh connection. And the latency of one
// fill stored from the local API while another thread keeps listing. The journal lives in $VELTO_BENCH_DIR
// (default: the temporary folder).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "qz_core/store/list.hpp"
#include "qz_core/store/store.hpp"
#include "rounds.hpp"
#include "store/db.hpp"
#include "velto_json/writer.hpp"
#include "velto_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace store = qz_core::store;
using velto_time::Instant;

constexpr Instant kStart{1741183629, 0};
constexpr int kTags = 20;

void must(const velto_base::Status& s) {
  if (!s) throw std::runtime_error(s.error().chain());
}
template <class T>
void must(const velto_base::Result<T>& r) {
  if (!r) throw std::runtime_error(r.error().chain());
}

// A journal of n trades, built once per size for the whole run.
struct ListJournal {
  velto_testing::TempDir dir{velto_testing::bench_parent(), "velto-store-list-bench"};
  store::Store store;
  std::int64_t trades;

  explicit ListJournal(std::int64_t n) : store(open(dir / "app.db")), trades(n) { fill(); }

  static store::Store open(const fs::path& path) {
    auto s = store::open(path);
    if (!s) throw std::runtime_error(s.error().chain());
    return std::move(*s);
  }

  void fill() {
    static const char* const kInstruments[] = {"MNQ 03-25", "ES 03-25", "NQ 06-25", "MES 03-25"};
    store.with_lock([&](store::Connection& conn) {
      auto txn = store::Transaction::begin(conn);
      must(txn);
      for (int t = 0; t < kTags; ++t) {
        must(store::execute(
            conn, "INSERT INTO tags (id, name, color, sort_order, created_at) VALUES (?1, ?2, 'sky', ?3, ?4)",
            {"tag-" + std::to_string(t), "Tag " + std::to_string(t), t, store::to_rfc3339(kStart)}));
      }
      for (std::int64_t i = 0; i < trades; ++i) {
        std::string id = "trade-" + std::to_string(i);
        Instant entry = kStart.plus(std::chrono::seconds(90 * i));
        Instant exit = entry.plus(std::chrono::milliseconds(5'000 + 1'700 * (i % 150)));
        must(store::execute(
            conn,
            "INSERT INTO trades (id, kind, instrument, account, direction, entry_ts, exit_ts, size_peak, "
            "entry_avg_price, pnl_points, pnl_estimated, clip_status, mfe_points, mae_points, watched_at) "
            "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,0,'ready',?11,?12,?13)",
            {id, i % 50 == 0 ? "tagged_moment" : "trade", kInstruments[i % 4], "acc-" + std::to_string(i % 8),
             i % 2 == 0 ? "long" : "short", store::to_rfc3339(entry), store::to_rfc3339(exit), 1 + i % 5,
             21000.25, static_cast<double>(i % 17) - 8.0, 4.5, -2.25,
             i % 3 == 0 ? std::optional<std::string>() : store::to_rfc3339(exit)}));
        const int clips = 2 + static_cast<int>(i % 3);
        for (int c = 0; c < clips; ++c) {
          std::string source =
              c + 1 == clips ? "window:" + std::to_string(1000 + c) : "monitor-" + std::to_string(c);
          must(store::execute(
              conn,
              "INSERT INTO clips (trade_id, source_id, path, start_ts, end_ts, label, source_label, "
              "kind, partial, truncated, footage_start_ts, process_name) "
              "VALUES (?1,?2,?3,?4,?5,?6,?7,'trade',0,0,?8,?9)",
              {id, source, "/home/trader/.local/share/Velto/clips/" + id + "/" + source + ".mp4",
               store::to_rfc3339(entry), store::to_rfc3339(exit), "MNQ long +4.50", "Main monitor",
               store::to_rfc3339(entry), c + 1 == clips ? "NinjaTrader" : std::optional<std::string>()}));
        }
        // About one link per trade: none, one or two.
        for (int k = 0; k < static_cast<int>(i % 3); ++k) {
          must(store::execute(conn, "INSERT INTO trade_tags (trade_id, tag_id) VALUES (?1, ?2)",
                              {id, "tag-" + std::to_string((i + 7 * k) % kTags)}));
        }
      }
      must(txn->commit());
    });
  }
};

ListJournal& journal(std::int64_t n) {
  static std::map<std::int64_t, std::unique_ptr<ListJournal>> journals;
  auto& j = journals[n];
  if (!j) j = std::make_unique<ListJournal>(n);
  return *j;
}

store::ClipFilter heavy_filter(std::int64_t n) {
  store::ClipFilter f;
  f.accounts = std::vector<std::string>{"acc-0", "acc-1", "acc-2", "acc-3", "acc-5"};
  f.since_rfc3339 = store::to_rfc3339(kStart.plus(std::chrono::seconds(90 * (n / 4))));
  f.until_rfc3339 = store::to_rfc3339(kStart.plus(std::chrono::seconds(90 * (3 * n / 4))));
  f.min_duration_secs = 30;
  f.max_duration_secs = 120;
  return f;
}

void run_list(benchmark::State& state, const store::ClipFilter& filter, store::SortKey key) {
  auto& j = journal(state.range(0));
  std::size_t rows = 0;
  for (auto _ : state) {
    auto list = store::list_trades(j.store, filter, key, store::SortDir::Desc);
    if (!list) {
      state.SkipWithError(list.error().chain().c_str());
      return;
    }
    rows = list->size();
    benchmark::DoNotOptimize(list);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(rows));
}

// The Library page's refresh: every trade, newest first.
void BM_ListTrades(benchmark::State& state) {
  run_list(state, {}, store::SortKey::Time);
}
BENCHMARK(BM_ListTrades)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// The list as the page receives it: read, then written as the command's answer.
std::string answer_text(const std::vector<store::TradeSummary>& list) {
  std::string out;
  velto_json::Writer w(out);
  store::write_trade_list(w, list);
  return out;
}

void BM_ListTradesAnswer(benchmark::State& state) {
  auto& j = journal(state.range(0));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto list = store::list_trades(j.store, {}, store::SortKey::Time, store::SortDir::Desc);
    if (!list) {
      state.SkipWithError(list.error().chain().c_str());
      return;
    }
    std::string text = answer_text(*list);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ListTradesAnswer)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// The writing alone, over a list read once.
void BM_WriteTradesAnswer(benchmark::State& state) {
  auto& j = journal(state.range(0));
  auto list = store::list_trades(j.store, {}, store::SortKey::Time, store::SortDir::Desc);
  if (!list) {
    state.SkipWithError(list.error().chain().c_str());
    return;
  }
  for (auto _ : state) {
    std::string text = answer_text(*list);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_WriteTradesAnswer)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// A refresh of an unchanged journal: the kept answer, handed over as the command hands it to the
// page (one copy of the text). Its anchor is BM_ListTradesAnswer, the answer read and written
// afresh; the copy alone is the floor.
void BM_ListTradesAnswerKept(benchmark::State& state) {
  auto& j = journal(state.range(0));
  std::size_t bytes = 0;
  // Built once before the timing: what is timed is the refresh that finds it kept.
  if (!store::list_trades_answer(j.store, {}, store::SortKey::Time, store::SortDir::Desc)) {
    state.SkipWithError("the answer could not be built");
    return;
  }
  for (auto _ : state) {
    auto text = store::list_trades_answer(j.store, {}, store::SortKey::Time, store::SortDir::Desc);
    if (!text) {
      state.SkipWithError(text.error().chain().c_str());
      return;
    }
    std::string copy = **text;
    bytes = copy.size();
    benchmark::DoNotOptimize(copy);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ListTradesAnswerKept)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// The anchor: what SQLite itself needs to hand over the same rows, clips and tags.
std::int64_t raw_list(sqlite3* db) {
  std::int64_t rows = 0;
  for (const char* sql :
       {"SELECT id, instrument, direction, entry_ts, exit_ts, pnl_points, pnl_estimated, size_peak, note, "
        "clip_status, mfe_points, mae_points, mfe_at, mae_at, watched_at, excursion_partial, account "
        "FROM trades ORDER BY entry_ts DESC, entry_ts DESC",
        "SELECT trade_id, source_id, path, label, source_label, footage_start_ts, process_name FROM clips "
        "WHERE trade_id IN (SELECT id FROM trades) ORDER BY trade_id, source_id",
        "SELECT tt.trade_id, t.id, t.name, t.color FROM trade_tags tt JOIN tags t ON t.id = tt.tag_id "
        "ORDER BY t.sort_order ASC, t.name COLLATE NOCASE ASC"}) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db));
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(stmt); ++c)
        benchmark::DoNotOptimize(sqlite3_column_text(stmt, c));
      ++rows;
    }
    sqlite3_finalize(stmt);
  }
  return rows;
}

void BM_ListTradesRawSql(benchmark::State& state) {
  auto& j = journal(state.range(0));
  std::int64_t rows = 0;
  for (auto _ : state)
    j.store.with_lock([&](store::Connection& conn) { rows = raw_list(conn.raw()); });
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_ListTradesRawSql)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// The first list after the journal is opened (a store of its own over the same file each time)
// beside its anchor, the same rows read with plain SQL on a fresh connection of SQLite's own, in
// alternating order round by round, so that a machine shared with other work loads both alike.
// Counters: each one's median time, and the median of the rounds' ratios. Not alike: the anchor
// builds nothing (it steps through the rows and reads each column as text), and it sorts the tag
// links by name where the list places them by the tags' rank. Wall and CPU time (of this thread,
// which does all of either) both: the CPU figures stand up better to a loaded machine.
void BM_ListTradesFirstAfterOpen(benchmark::State& state) {
  auto& j = journal(state.range(0));
  // The CPU time of this thread, which does all of either.
  auto timed = [](auto&& work) { return ::timed(CLOCK_THREAD_CPUTIME_ID, work); };
  auto list_once = [&] {
    auto opened = store::open(j.dir / "app.db");
    if (!opened) throw std::runtime_error(opened.error().chain());
    velto_base::Result<std::vector<store::TradeSummary>> list;
    Took took =
        timed([&] { list = store::list_trades(*opened, {}, store::SortKey::Time, store::SortDir::Desc); });
    if (!list) throw std::runtime_error(list.error().chain());
    return took;
  };
  auto raw_once = [&] {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2((j.dir / "app.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
      throw std::runtime_error("open");
    Took took = timed([&] { benchmark::DoNotOptimize(raw_list(db)); });
    sqlite3_close(db);
    return took;
  };
  std::vector<double> lists, raws, ratios, list_cpus, raw_cpus, cpu_ratios;
  bool list_first = true;
  for (auto _ : state) {
    const auto [list, raw] = alternating(list_first, list_once, raw_once);
    state.SetIterationTime(list.wall);
    lists.push_back(list.wall);
    raws.push_back(raw.wall);
    ratios.push_back(list.wall / raw.wall);
    list_cpus.push_back(list.cpu);
    raw_cpus.push_back(raw.cpu);
    cpu_ratios.push_back(list.cpu / raw.cpu);
  }
  state.counters["list_ms"] = median(lists) * 1e3;
  state.counters["raw_sql_ms"] = median(raws) * 1e3;
  state.counters["list_over_raw"] = median(ratios);
  state.counters["list_cpu_ms"] = median(list_cpus) * 1e3;
  state.counters["raw_sql_cpu_ms"] = median(raw_cpus) * 1e3;
  state.counters["list_over_raw_cpu"] = median(cpu_ratios);
}
BENCHMARK(BM_ListTradesFirstAfterOpen)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Iterations(9)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Five accounts, the middle half of the time range and a duration range.
void BM_ListTradesHeavyFilter(benchmark::State& state) {
  run_list(state, heavy_filter(state.range(0)), store::SortKey::Time);
}
BENCHMARK(BM_ListTradesHeavyFilter)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_ListTradesSortDuration(benchmark::State& state) {
  run_list(state, {}, store::SortKey::Duration);
}
BENCHMARK(BM_ListTradesSortDuration)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// One insert_fill per iteration while another thread lists every trade over and over: what a
// sidecar posting a fill waits while the Library page refreshes. Reports the latency percentiles;
// the idle figure (no lister) is the same benchmark with the second argument 0.
void BM_InsertFillDuringList(benchmark::State& state) {
  auto& j = journal(state.range(0));
  const bool listing = state.range(1) != 0;
  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> lists{0};
  std::thread lister;
  if (listing) {
    lister = std::thread([&] {
      while (!stop.load()) {
        auto list = store::list_trades(j.store, {}, store::SortKey::Time, store::SortDir::Desc);
        benchmark::DoNotOptimize(list);
        lists.fetch_add(1);
      }
    });
    // Let the first list get going.
    while (lists.load() == 0 && listing)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  static std::atomic<std::int64_t> next_fill{0};
  std::vector<double> micros;
  for (auto _ : state) {
    std::int64_t i = next_fill.fetch_add(1);
    qz_core::Fill fill{"bench-fill-" + std::to_string(i),
                       "MNQ 03-25",
                       "acc-1",
                       i % 2 == 0 ? qz_core::Side::Buy : qz_core::Side::Sell,
                       1,
                       21000.25,
                       kStart.plus(std::chrono::milliseconds(i))};
    auto begin = std::chrono::steady_clock::now();
    if (!store::insert_fill(j.store, fill)) state.SkipWithError("insert_fill failed");
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count());
  }
  stop.store(true);
  if (lister.joinable()) lister.join();

  std::sort(micros.begin(), micros.end());
  auto pct = [&](double p) {
    if (micros.empty()) return 0.0;
    return micros[std::min(micros.size() - 1,
                           static_cast<std::size_t>(p * static_cast<double>(micros.size())))];
  };
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
  state.counters["max_us"] = micros.empty() ? 0.0 : micros.back();
  state.counters["lists"] = static_cast<double>(lists.load());
}
BENCHMARK(BM_InsertFillDuringList)
    ->Args({10'000, 0})
    ->Args({10'000, 1})
    ->Args({100'000, 0})
    ->Args({100'000, 1})
    ->Iterations(200)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
