// Reading and writing a settings document with 1,000 sub-records, on both reading roads.
#include <benchmark/benchmark.h>

#include <string>

#include "qz_core/settings/settings.hpp"
#include "velto_json/value.hpp"

namespace {

qz_core::settings::Settings big_document() {
  qz_core::settings::Settings s;
  for (int i = 0; i < 200; ++i) {
    std::string n = std::to_string(i);
    s.favorites.push_back({"fav-" + n, qz_core::settings::SavedKind::Monitor, "Monitor " + n,
                           static_cast<std::uint64_t>(i), "randr:DP-" + n, std::nullopt, std::nullopt});
    s.source_aliases.push_back({"alias-" + n, qz_core::settings::SavedKind::Window, "chrome.exe",
                                "Chart \"" + n + "\"", std::nullopt, std::nullopt, "Nick é " + n});
    s.account_aliases.push_back({"acc-" + n, "ACC" + n, "Main " + n, {"scalp", "swing"}});
    s.sidecars_seen.push_back({"platform-" + n, "1.2." + n, "2025-01-31T09:30:00+00:00", std::nullopt,
                               "2025-01-31T10:30:00.125+00:00", i % 2 == 0});
    s.source_order.push_back(i % 2 ? qz_core::settings::SourceOrderEntry::monitor("randr:DP-" + n)
                                   : qz_core::settings::SourceOrderEntry::window("app.exe", "keyword " + n));
  }
  return s;
}

void BM_WriteSettings(benchmark::State& state) {
  auto s = big_document();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = qz_core::settings::settings_to_json(s);
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
}
BENCHMARK(BM_WriteSettings);

// The writer alone, into a buffer that keeps its capacity (settings_to_json starts each
// document in a fresh 128-byte buffer, so the figure above includes its growth).
void BM_WriteSettingsReusedBuffer(benchmark::State& state) {
  auto s = big_document();
  std::string out;
  for (auto _ : state) {
    out.clear();
    velto_json::Writer w(out);
    qz_core::settings::write_json(w, s);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(out.size() * state.iterations()));
}
BENCHMARK(BM_WriteSettingsReusedBuffer);

void BM_ReadSettingsText(benchmark::State& state) {
  auto text = *qz_core::settings::settings_to_json(big_document());
  for (auto _ : state) {
    auto s = qz_core::settings::settings_from_json(text);
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(text.size() * state.iterations()));
}
BENCHMARK(BM_ReadSettingsText);

void BM_ParseValueThenReadSettings(benchmark::State& state) {
  auto text = *qz_core::settings::settings_to_json(big_document());
  for (auto _ : state) {
    auto v = velto_json::parse_value(text);
    auto s = qz_core::settings::read_settings_value(*v);
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(text.size() * state.iterations()));
}
BENCHMARK(BM_ParseValueThenReadSettings);

}  // namespace

BENCHMARK_MAIN();
