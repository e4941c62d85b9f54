// Sending a report is a wait the user sees: the build of a report with 40 MiB of logs (every log
// read, redacted and deflated at level 6), and the redaction alone in MB/s: the Windows rule, the
// Linux user rules, and every rule of a report text (both, then the token rule). The logs live in
// $VELTO_BENCH_DIR (default: the temporary folder).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

#include "qz_report/collect/collect.hpp"
#include "qz_report/redact/redact.hpp"
#include "velto_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qz_report;

// Log lines in the shape of Velto's own, a few naming user folders and carrying a token.
std::string log_text(std::size_t bytes, unsigned seed) {
  static const char* kLines[] = {
      "2025-03-04T05:06:07.089Z  INFO qz_core::store: stored fill fill_id=f-1041 account=…123\n",
      "2025-03-04T05:06:07.090Z DEBUG tradovate_frames: rx "
      "frame=a[{\"e\":\"props\",\"d\":{\"entityType\":\"fill\"}}]\n",
      "2025-03-04T05:06:07.091Z  WARN qz_report::collect: report: could not read log "
      "/home/alice/.local/share/Velto/logs/x.log\n",
      "2025-03-04T05:06:07.092Z  INFO app: opened C:\\Users\\alice\\AppData\\Local\\Velto\\app.db\n",
      "2025-03-04T05:06:07.093Z DEBUG tradovate: token "
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c\n",
      "2025-03-04T05:06:07.094Z  INFO qz_recorder::pipeline: segment closed seq=412 path=seg_000412.mp4 "
      "frames=120\n",
  };
  std::mt19937 rng(seed);
  std::string out;
  out.reserve(bytes + 200);
  while (out.size() < bytes) {
    // Mostly ordinary lines; one in eight names a user or carries a token.
    std::size_t pick = rng() % 16;
    const char* line = pick < 14 ? (pick % 2 == 0 ? kLines[0] : kLines[5]) : kLines[1 + rng() % 4];
    out += line;
  }
  out.resize(bytes);
  return out;
}

const redact::UserContext kUser{"/home/alice", "alice"};

void BM_RedactUserPaths(benchmark::State& state) {
  const std::string text = log_text(8u << 20, 1);
  for (auto _ : state)
    benchmark::DoNotOptimize(redact::redact_user_paths(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RedactUserPaths)->Unit(benchmark::kMillisecond);

void BM_RedactReportText(benchmark::State& state) {
  const std::string text = log_text(8u << 20, 2);
  for (auto _ : state)
    benchmark::DoNotOptimize(redact::redact_report_text(text, kUser));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RedactReportText)->Unit(benchmark::kMillisecond);

void BM_RedactUserNames(benchmark::State& state) {
  const std::string text = log_text(8u << 20, 3);
  for (auto _ : state)
    benchmark::DoNotOptimize(redact::redact_user_names(text, kUser));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RedactUserNames)->Unit(benchmark::kMillisecond);

sysinfo::SystemInfo fixed_facts(bool recording) {
  sysinfo::SystemInfo info;
  info.os_long = "Debian GNU/Linux 12 (bookworm) (Linux 6.1)";
  info.arch = "x86_64";
  info.primary_resolution = "1920x1080";
  info.recording_active = recording;
  return info;
}

// Ten logs of 4 MiB: 40 MiB, just under the cap with system.json.
void BM_BuildReport40MiB(benchmark::State& state) {
  velto_testing::TempDir dir(velto_testing::bench_parent(), "velto-bench-report");
  for (unsigned i = 0; i < 10; ++i)
    velto_testing::write_file(dir / "logs" / ("velto-app.2025-03-0" + std::to_string(i) + ".log"),
                              log_text(4u << 20, 10 + i));
  collect::BuildPlaces places;
  places.staging_dir = dir / "staging";
  places.logs_dir = dir / "logs";
  places.system_facts = fixed_facts;
  places.user = kUser;
  std::uint64_t zip_bytes = 0;
  for (auto _ : state) {
    auto staged = collect::build_report(collect::ReportRequest{}, places);
    if (!staged) throw std::runtime_error(staged.error().chain());
    zip_bytes = staged->meta.size_bytes;
    fs::remove(staged->zip_path);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (40 << 20));
  state.counters["zip_MiB"] = static_cast<double>(zip_bytes) / (1 << 20);
}
BENCHMARK(BM_BuildReport40MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
