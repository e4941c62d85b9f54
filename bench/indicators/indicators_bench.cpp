// The CPU of the program's own page process (WebKitWebProcess, from /proc) over windows of
// $VELTO_INDICATORS_SECS seconds (60 unless set), Library shown: idle, which is the anchor (the
// list's 4 s polls and nothing that moves), recording both test monitors, recording with the
// page's animations held still (the pulses' share is recording minus held), and recording with
// the window iconified. Unlike the anchor, the recording windows also carry the badge's timer,
// which redraws once a second, and the recorder's own load on the machine. One run of
// indicators_driver.mjs per iteration; run it under scripts/with-test-services. The counters
// are percentages of one core; the iteration time is the recording window's CPU seconds.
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

std::map<std::string, double> run_driver(int secs) {
  const std::string command =
      fmt::format("{} {} {} {} /tmp/velto-indicators-shots {} 2>&1", quoted(VELTO_NODE),
                  quoted(VELTO_INDICATORS_DRIVER), quoted(VELTO_APP), quoted(VELTO_WEB_DIR), secs);
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) throw std::runtime_error("cannot start the indicators driver");
  std::string out;
  std::array<char, 4096> buf{};
  while (fgets(buf.data(), buf.size(), pipe.get()) != nullptr)
    out += buf.data();
  const auto at = out.find("FIGURES {");
  if (at == std::string::npos)
    throw std::runtime_error("the indicators driver gave no figures:\n" +
                             out.substr(out.size() > 4000 ? out.size() - 4000 : 0));
  const std::string line = out.substr(at, out.find('\n', at) - at);
  std::map<std::string, double> figures;
  const std::regex pair(R"re("([a-zA-Z_]+)":(-?[0-9.eE+-]+))re");
  for (std::sregex_iterator it(line.begin(), line.end(), pair), end; it != end; ++it)
    figures[(*it)[1]] = std::stod((*it)[2]);
  return figures;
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
