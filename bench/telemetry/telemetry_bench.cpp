// The latency of recording one telemetry event: what `track_event` costs the command thread (one
// read of the install-id file and one append to the spool under the consent lock), as p50 and
// p99, with the spool on tmpfs (/dev/shm) and on disk ($VELTO_BENCH_DIR, default the temporary
// folder). Every 2 MiB of events one append also trims the spool, as in use.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include "qz_telemetry/telemetry.hpp"
#include "velto_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using velto_json::Member;
using velto_json::Value;

void track_latency(benchmark::State& state, const fs::path& parent) {
  velto_testing::TempDir dir(parent, "velto-bench-telemetry");
  velto_testing::ScopedEnv env("LOCALAPPDATA", dir.path().string());
  qz_telemetry::spool::Spool spool;
  qz_telemetry::Telemetry telemetry(spool);
  telemetry.init("1.0.0", "abc123def456", true);
  const Value props = Value::object({Member{"tab", Value("library")}, Member{"trades", Value(42)}});
  std::vector<double> micros;
  micros.reserve(1 << 20);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    telemetry.track("view_opened", props);
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  state.counters["max_us"] = micros.back();
}

void BM_TrackEventTmpfs(benchmark::State& state) {
  track_latency(state, "/dev/shm");
}
BENCHMARK(BM_TrackEventTmpfs)->Unit(benchmark::kMicrosecond)->Iterations(20000);

void BM_TrackEventDisk(benchmark::State& state) {
  track_latency(state, velto_testing::bench_parent());
}
BENCHMARK(BM_TrackEventDisk)->Unit(benchmark::kMicrosecond)->Iterations(20000);

}  // namespace

BENCHMARK_MAIN();
