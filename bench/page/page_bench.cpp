// The page on journals of 10,000 and 100,000 trades, in headless Chromium on the test bridge
// and in the program's own WebKitGTK view: launch to first paint (WebKitGTK), the Library list's
// first paint, React commits over two idle refreshes, a filter change, and the summary
// computations over the listed rows. In Chromium also its anchor in the same run, a plain page on
// the same bridge that asks for the same list and renders the rows in view (anchor_*; reopenings
// and anchor alternate three times, medians), and the idle Library's CPU over 60 s in percent of
// one core: the core (idle_core_cpu_pct) and the page's renderer and GPU processes
// (idle_page_cpu_pct; Chromium's other processes apart). Each run starts the real program on a
// fresh data folder through page_driver.mjs, which prints what the page measured; the figures are
// counters in milliseconds (commits and refreshes as counts). In Chromium the fresh load's time to
// the list's paint (load_to_list_painted_ms) is split (fresh_*): the page's start to the list's
// call, the core's answer, the bridge's write, the parse and the first render; the own window has
// listed the trades and left the Library first, and the journal is touched so the core builds
// the list afresh. The iteration time is the list's
// first paint after the Library is mounted again (its parsed list still held, so the core answers
// that it is unchanged); the anchor fetches the list afresh each time. $VELTO_BENCH_SHOTS names a folder for pictures of the
// WebKitGTK view.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <string>

#include <fmt/format.h>

#include "driver_figures.hpp"

namespace {

// The figures of one driver run.
std::map<std::string, double> run_driver(const std::string& engine, int trades) {
  std::string command = fmt::format("{} {} --engine {} --trades {} --velto {} --web {}",
                                    shell_quoted(VELTO_NODE), shell_quoted(VELTO_PAGE_DRIVER), engine, trades,
                                    shell_quoted(VELTO_APP), shell_quoted(VELTO_WEB_DIR));
  if (const char* shots = std::getenv("VELTO_BENCH_SHOTS");
      shots != nullptr && *shots != '\0' && engine == "webkit")
    command += " --shots " + shell_quoted(shots);
  return driver_figures(command, "page driver");
}

void page(benchmark::State& state, const std::string& engine) {
  const int trades = static_cast<int>(state.range(0));
  std::map<std::string, double> figures;
  for (auto _ : state) {
    try {
      figures = run_driver(engine, trades);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
    state.SetIterationTime(figures["list_remount_painted_ms"] / 1000.0);
  }
  for (const auto& [name, value] : figures)
    state.counters[name] = value;
}

void BM_PageChromium(benchmark::State& state) {
  page(state, "chromium");
}
void BM_PageWebKitGTK(benchmark::State& state) {
  page(state, "webkit");
}

BENCHMARK(BM_PageChromium)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageWebKitGTK)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
