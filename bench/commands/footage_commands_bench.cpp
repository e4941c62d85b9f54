// What the user waits on in the footage tools: the library's CSV export of 10,000 and 100,000
// trades with notes, and the timeline's session list over 200 sessions of 4 sources with 900
// segments each (one hour of 4 s segments), beside the same rows built one by one. Both live in
// $VELTO_BENCH_DIR (default: the temporary folder). The segments are index lines and one-byte
// files: the list reads indexes and names, not footage.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "commands/footage.hpp"
#include "commands/lists.hpp"
#include "qz_core/footage/scan.hpp"
#include "qz_core/store/store.hpp"
#include "store/db.hpp"
#include "velto_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace store = qz_core::store;
using velto_time::Instant;

constexpr Instant kStart{1741183629, 0};

template <class R>
void must(const R& r) {
  if (!r) throw std::runtime_error(r.error().chain());
}

struct ExportJournal {
  velto_testing::TempDir dir{velto_testing::bench_parent(), "velto-export-bench"};
  store::Store store = open(dir / "app.db");

  static store::Store open(const fs::path& path) {
    auto s = store::open(path);
    if (!s) throw std::runtime_error(s.error().chain());
    return std::move(*s);
  }

  explicit ExportJournal(std::int64_t n) {
    store.with_lock([&](store::Connection& conn) {
      auto txn = store::Transaction::begin(conn);
      if (!txn) throw std::runtime_error(txn.error().chain());
      for (std::int64_t i = 0; i < n; ++i) {
        const std::string id = "trade-" + std::to_string(i);
        const Instant entry = kStart.plus(std::chrono::seconds(90 * i));
        const Instant exit = entry.plus(std::chrono::seconds(45));
        must(store::execute(
            conn,
            "INSERT INTO trades (id, kind, instrument, account, direction, entry_ts, exit_ts, size_peak, "
            "entry_avg_price, pnl_points, pnl_estimated, clip_status) "
            "VALUES (?1,'trade','MNQ 03-25',?2,?3,?4,?5,2,21000.25,?6,0,'ready')",
            {id, "acc-" + std::to_string(i % 8), i % 2 == 0 ? "long" : "short", store::to_rfc3339(entry),
             store::to_rfc3339(exit), static_cast<double>(i % 17) - 8.25}));
        for (int c = 0; c < 2; ++c)
          must(store::execute(
              conn,
              "INSERT INTO clips (trade_id, source_id, path, start_ts, end_ts, label, kind, "
              "partial, truncated) VALUES (?1,?2,?3,?4,?5,'MNQ long','trade',0,0)",
              {id, "monitor-" + std::to_string(c),
               "/home/trader/.local/share/Velto/clips/" + id + "/monitor-" + std::to_string(c) + ".mp4",
               store::to_rfc3339(entry), store::to_rfc3339(exit)}));
        must(store::execute(
            conn,
            "INSERT INTO trade_notes (trade_id, general_assessment, entry_exit, learning, "
            "mood_rating, updated_at) VALUES (?1,?2,?3,?4,?5,?6)",
            {id, "Waited for the retest, \"clean\" entry", "Entry on the pullback\nExit at VWAP",
             "Size up only after two green days", 1 + i % 5, store::to_rfc3339(exit)}));
      }
      must(txn->commit());
    });
  }
};

ExportJournal& export_journal(std::int64_t n) {
  static std::map<std::int64_t, std::unique_ptr<ExportJournal>> journals;
  auto& j = journals[n];
  if (!j) j = std::make_unique<ExportJournal>(n);
  return *j;
}

void BM_ExportTradesCsv(benchmark::State& state) {
  auto& j = export_journal(state.range(0));
  const fs::path dest = j.dir / "trades.csv";
  for (auto _ : state) {
    auto n = app::commands::export_trades_csv(j.store, {}, dest);
    if (!n) {
      state.SkipWithError(n.error().chain().c_str());
      return;
    }
    benchmark::DoNotOptimize(n);
  }
  state.counters["bytes"] = static_cast<double>(fs::file_size(dest));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ExportTradesCsv)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// 200 one-hour sessions back to back, each with 4 sources of 900 segments.
struct SessionTree {
  velto_testing::TempDir dir{velto_testing::bench_parent(), "velto-sessions-bench"};
  fs::path root = dir / "sessions";

  SessionTree() {
    for (int s = 0; s < 200; ++s) {
      const std::string session = fmt::format("{:08x}-0000-4000-8000-{:012x}", s * 7919, s);
      const Instant first = kStart.plus(std::chrono::hours(s));
      for (int k = 0; k < 4; ++k) {
        const fs::path folder =
            root / session / (k == 3 ? std::string("audio-desktop") : fmt::format("monitor-{}", k));
        fs::create_directories(folder);
        std::string index;
        for (int i = 0; i < 900; ++i) {
          const fs::path seg = folder / fmt::format("seg_{:06}{}", i + 1, k == 3 ? ".m4a" : ".mp4");
          std::ofstream(seg).put('x');
          const Instant start = first.plus(std::chrono::seconds(4 * i));
          index += fmt::format(R"({{"seq":{},"path":"{}","start_ts":"{}","end_ts":"{}"}})", i + 1,
                               seg.string(), velto_time::to_rfc3339(start),
                               velto_time::to_rfc3339(start.plus(std::chrono::seconds(4))));
          index += '\n';
        }
        std::ofstream(folder / "index.jsonl") << index;
      }
    }
  }
};

const SessionTree& session_tree() {
  static SessionTree tree;
  return tree;
}

// A window of the first range(0) hours: 200 lists, sizes and checks every session; 24 is one day
// of a long history, whose other sessions are only read from their indexes.
template <class List>
void list_all_sessions(benchmark::State& state, List list) {
  const auto& tree = session_tree();
  const Instant from = kStart;
  const Instant until = kStart.plus(std::chrono::hours(state.range(0)));
  app::commands::FootageGuard guard;
  guard.cutoff = kStart.plus(std::chrono::hours(150));
  std::size_t rows = 0;
  for (auto _ : state) {
    auto items = list(tree.root, from, until, guard);
    if (!items) {
      state.SkipWithError(items.error().chain().c_str());
      return;
    }
    rows = items->size();
    benchmark::DoNotOptimize(items);
  }
  state.counters["sessions"] = static_cast<double>(rows);
}

void BM_ListSessions(benchmark::State& state) {
  list_all_sessions(
      state, [](const fs::path& root, Instant from, Instant until, const app::commands::FootageGuard& guard) {
        return app::commands::list_sessions_blocking(root, from, until, {}, guard);
      });
}
BENCHMARK(BM_ListSessions)->Arg(200)->Arg(24)->Unit(benchmark::kMillisecond);

// The same rows built one by one from the footage scan, its grouping, the newest-file map of the
// whole root and a folder size per row: the list before it walked each listed session once. On the
// same tree in the same run, so the two figures compare under one load.
void BM_ListSessionsRowByRow(benchmark::State& state) {
  list_all_sessions(
      state,
      [](const fs::path& root, Instant from, Instant until, const app::commands::FootageGuard& guard)
          -> velto_base::Result<std::vector<app::commands::SessionItem>> {
        auto sources = qz_core::footage::scan_footage(root, from, until, {});
        if (!sources) return std::unexpected(std::move(sources.error()));
        auto sessions = qz_core::footage::group_sessions(*sources);
        std::sort(sessions.begin(), sessions.end(),
                  [](const auto& a, const auto& b) { return a.session_id < b.session_id; });
        return app::commands::session_rows(sessions, root, app::commands::latest_footage_per_session(root),
                                           guard.active_session, guard.cutoff);
      });
}
BENCHMARK(BM_ListSessionsRowByRow)->Arg(200)->Arg(24)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
