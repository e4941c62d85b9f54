// The page on journals of 10,000 and 100,000 trades, in headless Chromium on the test bridge
// and in the program's own WebKitGTK view: launch to first paint (WebKitGTK), the Library list's
// first paint, React commits over two idle refreshes, a filter change, and the summary
// computations over the listed rows. Each run starts the real program on a fresh data folder
// through page_driver.mjs, which prints what the page measured; the figures are counters in
// milliseconds (commits and refreshes as counts). The iteration time is the list's first paint
// after the Library is mounted again. $VELTO_BENCH_SHOTS names a folder for pictures of the
// WebKitGTK view.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

namespace {

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s)
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The figures of one driver run: "FIGURES {...}", a flat object of numbers.
std::map<std::string, double> run_driver(const std::string& engine, int trades) {
  std::string command =
      fmt::format("{} {} --engine {} --trades {} --velto {} --web {}", quoted(VELTO_NODE),
                  quoted(VELTO_PAGE_DRIVER), engine, trades, quoted(VELTO_APP), quoted(VELTO_WEB_DIR));
  if (const char* shots = std::getenv("VELTO_BENCH_SHOTS");
      shots != nullptr && *shots != '\0' && engine == "webkit")
    command += " --shots " + quoted(shots);
  command += " 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) throw std::runtime_error("cannot start the page driver");
  std::string out;
  std::array<char, 4096> buf{};
  while (fgets(buf.data(), buf.size(), pipe.get()) != nullptr)
    out += buf.data();
  const auto at = out.find("FIGURES {");
  if (at == std::string::npos)
    throw std::runtime_error("the page driver gave no figures:\n" +
                             out.substr(out.size() > 4000 ? out.size() - 4000 : 0));
  const std::string line = out.substr(at, out.find('\n', at) - at);
  std::map<std::string, double> figures;
  const std::regex pair(R"re("([a-zA-Z_]+)":(-?[0-9.eE+-]+))re");
  for (std::sregex_iterator it(line.begin(), line.end(), pair), end; it != end; ++it)
    figures[(*it)[1]] = std::stod((*it)[2]);
  return figures;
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
