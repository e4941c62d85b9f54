// Cost of reading footage indexes: one long index as a clip job polls it, and a scan over a
// retention-sized tree of sessions as the footage list asks for it.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "qz_core/footage/index.hpp"
#include "qz_core/footage/scan.hpp"
#include "velto_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using velto_time::Instant;

constexpr std::int64_t kBase = 1'773'568'800;  // 2026-03-15T10:00:00Z

std::string index_text(std::int64_t first_secs, int lines, int malformed_every) {
  std::string text;
  text.reserve(static_cast<std::size_t>(lines) * 160);
  for (int i = 0; i < lines; ++i) {
    if (malformed_every > 0 && i % malformed_every == malformed_every - 1) {
      text += "{\"seq\":" + std::to_string(i) + ",\"path\":\"torn\n";
      continue;
    }
    Instant start{first_secs + 4 * i, 0}, end{first_secs + 4 * i + 4, 0};
    fmt::format_to(
        std::back_inserter(text),
        R"({{"seq":{},"path":"/home/trader/.local/share/Velto/footage/sessions/s/monitor-1/seg_{:06}.mp4","start_ts":"{}","end_ts":"{}"}})"
        "\n",
        i, i, velto_time::to_rfc3339(start), velto_time::to_rfc3339(end));
  }
  return text;
}

// 100,000 lines: about 110 hours of 4 s segments, far beyond one session.
void BM_ReadIndex(benchmark::State& state) {
  velto_testing::TempDir dir;
  fs::path path = dir / "index.jsonl";
  velto_testing::write_file(path, index_text(kBase, 100'000, static_cast<int>(state.range(0))));
  std::size_t bytes = fs::file_size(path);
  for (auto _ : state) {
    auto segments = qz_core::footage::read_index(path);
    benchmark::DoNotOptimize(segments);
  }
  state.SetItemsProcessed(state.iterations() * 100'000);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}
// 0: every line good; 100: one line in a hundred torn, each logging its warning.
BENCHMARK(BM_ReadIndex)->Arg(0)->Arg(100)->Unit(benchmark::kMillisecond);

// 200 sessions of 5 sources (4 monitors or windows and one audio track), each with its
// source.json and an index of range(0) segments.
void BM_ScanFootage(benchmark::State& state) {
  const int lines = static_cast<int>(state.range(0));
  velto_testing::TempDir dir;
  fs::path root = dir / "sessions";
  const char* sources[] = {"monitor-1", "monitor-2", "window:4194317", "window:-12", "audio-desktop"};
  for (int s = 0; s < 200; ++s) {
    std::int64_t session_start = kBase + std::int64_t{s} * 6 * 3600;
    std::string session = fmt::format("{:08x}-0000-4000-8000-{:012x}", s, s);
    for (const char* source : sources) {
      fs::path folder = root / session / source;
      qz_core::footage::SourceMeta meta;
      meta.source_id = source;
      meta.kind =
          source[0] == 'w' ? qz_core::settings::SavedKind::Window : qz_core::settings::SavedKind::Monitor;
      meta.title = "Chart – ES 03-26";
      (void)qz_core::footage::write_source_meta(folder, meta);
      velto_testing::write_file(folder / "index.jsonl", index_text(session_start, lines, 0));
    }
  }
  std::vector<qz_core::settings::SourceAlias> aliases(2);
  aliases[0].kind = qz_core::settings::SavedKind::Window;
  aliases[0].keyword = "chart";
  aliases[0].nickname = "Main chart";
  aliases[1].monitor_index = 1;
  aliases[1].nickname = "Left";
  // The window of one day in the middle of the tree, as the footage list asks for it.
  Instant from{kBase + 100 * 6 * 3600, 0}, until{kBase + 104 * 6 * 3600, 0};
  for (auto _ : state) {
    auto found = qz_core::footage::scan_footage(root, from, until, aliases);
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * 200 * 5 * lines);
}
// 150 segments: a 10-minute session; 900: an hour.
BENCHMARK(BM_ScanFootage)->Arg(150)->Arg(900)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
