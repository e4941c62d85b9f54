// The round-trip engine applying 1,000,000 fills over 10 accounts and 50 instruments: opens,
// adds, partial exits, exits to flat and flips, each fill with a new id (so the seen set holds
// every one of them at the end, as after a long day of trading).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "qz_core/roundtrip.hpp"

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

}  // namespace

BENCHMARK_MAIN();
