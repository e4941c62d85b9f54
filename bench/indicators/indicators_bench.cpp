// The CPU of the program's own page process (WebKitWebProcess, from /proc) over windows of
// $VELTO_INDICATORS_SECS seconds (60 unless set), Library shown: idle, which is the anchor (the
// list's 4 s polls and nothing that moves), recording both test monitors, recording with the
// page's animations held still (the pulses' share is recording minus held), and recording with
// the window iconified. Unlike the anchor, the recording windows also carry the badge's timer,
// which redraws once a second, and the recorder's own load on the machine. One run of
// indicators_driver.mjs per iteration; run it under scripts/with-test-services. The counters
// are percentages of one core; the iteration time is the recording window's CPU seconds.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <exception>
#include <map>
#include <string>

#include <fmt/format.h>

#include "driver_figures.hpp"

namespace {

std::map<std::string, double> run_driver(int secs) {
  return driver_figures(fmt::format("{} {} {} {} /tmp/velto-indicators-shots {}", shell_quoted(VELTO_NODE),
                                    shell_quoted(VELTO_INDICATORS_DRIVER), shell_quoted(VELTO_APP),
                                    shell_quoted(VELTO_WEB_DIR), secs),
                        "indicators driver");
}

void BM_IndicatorsInOwnWindow(benchmark::State& state) {
  const char* env = std::getenv("VELTO_INDICATORS_SECS");
  const int secs = env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : 60;
  std::map<std::string, double> figures;
  for (auto _ : state) {
    try {
      figures = run_driver(secs);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
    state.SetIterationTime(figures["recording_pct"] / 100.0 * secs);
  }
  for (const auto& [name, value] : figures)
    state.counters[name] = value;
}

BENCHMARK(BM_IndicatorsInOwnWindow)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
