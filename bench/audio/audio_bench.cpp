// The audio path's costs: one 10 ms capture cycle through the resampler, the AAC encoder and the
// segment writer (it must stay far below the 10 ms poll), and the mixdown of two clip tracks
// (wall time and peak memory).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cmath>
#include <numbers>

#include "qz_recorder/audio/capture.hpp"
#include "qz_recorder/audio/mixdown.hpp"
#include "qz_recorder/audio/writer.hpp"
#include "velto_testing/temp_dir.hpp"

using namespace qz_recorder::audio;
namespace fs = std::filesystem;

namespace {

constexpr const char* kSession = "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f";

std::vector<std::int16_t> tone(double hz, std::size_t frames, std::uint32_t rate) {
  std::vector<std::int16_t> out(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    out[2 * i] = out[2 * i + 1] =
        static_cast<std::int16_t>(std::lrint(0.3 * 32767 * std::sin(2 * std::numbers::pi * hz * i / rate)));
  }
  return out;
}

template <class T>
T must(velto_base::Result<T> r) {
  if (!r) throw std::runtime_error(r.error().chain());
  return std::move(*r);
}

// Resample, encode and write 10 ms of device sound, as one capture cycle does.
void BM_AudioCycle(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  velto_testing::TempDir dir(velto_testing::bench_parent(), "velto-audio-bench");
  capture::CaptureState s;
  s.device_rate = rate;
  s.resampler = must(mft::Transform::new_resampler(rate));
  s.encoder = must(mft::Transform::new_aac_encoder());
  s.writer.emplace(must(writer::AudioSegmentWriter::open(dir.path(), kSession, "audio-desktop", 0,
                                                         velto_time::Instant::now())));
  const auto cycle = tone(440, rate / 100, rate);
  for (auto _ : state) {
    auto ok = capture::process_samples(s, cycle);
    if (!ok) state.SkipWithError(ok.error().chain().c_str());
  }
  (void)s.writer->finish();
  state.counters["audio_s_per_s"] =
      benchmark::Counter(0.01 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AudioCycle)->Arg(48'000)->Arg(44'100)->Unit(benchmark::kMicrosecond);

void write_track(const fs::path& path, double hz, std::size_t seconds) {
  auto enc = must(mft::Transform::new_aac_encoder());
  std::vector<mft::Chunk> frames;
  const auto second = tone(hz, 48'000, 48'000);
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(second.data()),
                                            second.size() * 2);
  for (std::size_t i = 0; i < seconds; ++i) {
    auto out = must(enc->process_input(bytes));
    frames.insert(frames.end(), out.begin(), out.end());
  }
  auto rest = must(enc->drain());
  frames.insert(frames.end(), rest.begin(), rest.end());
  if (auto ok = writer::write_m4a(frames, path); !ok) throw std::runtime_error(ok.error().chain());
}

// Two tracks of the given length in seconds.
void BM_Mixdown(benchmark::State& state) {
  const auto seconds = static_cast<std::size_t>(state.range(0));
  velto_testing::TempDir dir(velto_testing::bench_parent(), "velto-mixdown-bench");
  write_track(dir / "a.m4a", 440, seconds);
  write_track(dir / "b.m4a", 1000, seconds);
  for (auto _ : state) {
    auto ok = mixdown::mixdown(dir / "a.m4a", dir / "b.m4a", dir / "mix.m4a");
    if (!ok) state.SkipWithError(ok.error().chain().c_str());
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.counters["audio_s_per_s"] =
      benchmark::Counter(static_cast<double>(seconds) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Mixdown)->Arg(60)->Arg(600)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
