// Footage encoding cost: 10 s of 1080p30 screen-like content (scrolling text) through the segment
// encoder, in 4-second segments as the recorder writes them, beside the ffmpeg command encoding the
// same raw frames with libx264 at the same preset and bitrate. Each runs on all cores and pinned to
// two cores (x264 sizes its thread pool from the affinity mask; the ffmpeg child inherits it).
//
// Counters: fps (frames per wall second), cpu_per_video_s (CPU seconds per second of video; below 1
// is faster than real time on one core's worth), mbit_per_s (output size).

#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "capture_layer/encoder.hpp"
#include "capture_layer/frame.hpp"
#include "qz_recorder/encode_path.hpp"
#include "qz_recorder/footage_layout.hpp"

namespace {

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr int kFps = 30;
constexpr int kFrames = 10 * kFps;
constexpr int kFramesPerSegment = 4 * kFps;
constexpr std::uint32_t kScrollRows = 3;  // per frame
constexpr std::int64_t kFrameInterval = 10'000'000 / kFps;

// A tall page of text: lines of small glyphs in dark ink on a light background, with coloured
// figures in a right-hand column, as a trading platform's log or order book looks. Each frame
// is a view into it, kScrollRows further down than the one before.
class Page {
 public:
  Page() : rows_(kHeight + kScrollRows * kFrames), pixels_(std::size_t{kWidth} * rows_ * 4) {
    std::mt19937 rng(7);
    for (std::size_t i = 0; i < pixels_.size(); i += 4) {
      pixels_[i] = 250, pixels_[i + 1] = 248, pixels_[i + 2] = 245, pixels_[i + 3] = 255;
    }
    constexpr std::uint32_t kLine = 18, kCellW = 9, kGlyphW = 6, kGlyphH = 10;
    for (std::uint32_t line = 0; line + kLine <= rows_; line += kLine) {
      std::uint32_t x = 8;
      while (x + kCellW < kWidth - 8) {
        if (rng() % 7 == 0) {  // a space between words
          x += kCellW;
          continue;
        }
        const bool figure = x > kWidth * 3 / 4;
        const bool up = rng() % 2 == 0;
        const std::uint32_t bits = rng();
        for (std::uint32_t gy = 0; gy < kGlyphH; ++gy) {
          for (std::uint32_t gx = 0; gx < kGlyphW; ++gx) {
            if (((bits >> ((gy * 3 + gx) % 31)) & 1) == 0) continue;
            std::uint8_t* p = at(x + gx, line + 4 + gy);
            if (figure) {
              p[0] = 40, p[1] = up ? 150 : 40, p[2] = up ? 30 : 200;
            } else {
              p[0] = p[1] = p[2] = 30;
            }
          }
        }
        x += kCellW;
      }
    }
  }

  std::span<const std::uint8_t> frame(int n) const {
    return {pixels_.data() + std::size_t{kWidth} * 4 * kScrollRows * static_cast<std::size_t>(n),
            std::size_t{kWidth} * kHeight * 4};
  }

 private:
  std::uint8_t* at(std::uint32_t x, std::uint32_t y) { return &pixels_[(std::size_t{y} * kWidth + x) * 4]; }
  std::uint32_t rows_;
  std::vector<std::uint8_t> pixels_;
};

const Page& page() {
  static const Page p;
  return p;
}

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double children_cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  auto secs = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
  };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// Pins this process (and what it starts afterwards) to the first `cores` CPUs; 0 leaves all.
class Affinity {
 public:
  explicit Affinity(int cores) {
    sched_getaffinity(0, sizeof saved_, &saved_);
    if (cores <= 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    int added = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && added < cores; ++cpu) {
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &set);
        ++added;
      }
    }
    sched_setaffinity(0, sizeof set, &set);
  }
  ~Affinity() { sched_setaffinity(0, sizeof saved_, &saved_); }

 private:
  cpu_set_t saved_{};
};

std::filesystem::path scratch_dir() {
  auto dir = std::filesystem::temp_directory_path() / "velto-encode-bench";
  std::filesystem::create_directories(dir);
  return dir;
}

std::uint64_t folder_bytes(const std::filesystem::path& dir) {
  std::uint64_t total = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    total += e.file_size();
  return total;
}

void report(benchmark::State& state, double wall, double cpu, std::uint64_t bytes, int runs) {
  state.counters["fps"] = kFrames * runs / wall;
  state.counters["cpu_per_video_s"] = cpu / (10.0 * runs);
  state.counters["realtime_x"] = 10.0 * runs / wall;
  state.counters["mbit_per_s"] = static_cast<double>(bytes) * 8 / 1e6 / 10.0;
}

void BM_SegmentEncoder(benchmark::State& state) {
  Affinity pin(static_cast<int>(state.range(0)));
  const Page& p = page();
  const auto dir = scratch_dir() / "velto";
  capture_layer::VideoEncodingSettings video;
  video.width = kWidth;
  video.height = kHeight;
  video.frame_rate = kFps;
  video.bitrate = qz_recorder::pipeline::footage_bitrate(kWidth, kHeight);
  double wall = 0, cpu = 0;
  std::uint64_t bytes = 0;
  int runs = 0;
  for (auto _ : state) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const auto wall0 = std::chrono::steady_clock::now();
    const double cpu0 = process_cpu_seconds();
    std::optional<capture_layer::SegmentEncoder> encoder;
    for (int n = 0; n < kFrames; ++n) {
      if (n % kFramesPerSegment == 0) {
        if (encoder) {
          if (!std::move(*encoder).finish()) state.SkipWithError("finish failed");
        }
        auto opened = capture_layer::SegmentEncoder::create(
            video, {}, {}, dir / qz_recorder::pipeline::segment_file_name(n / kFramesPerSegment, ".mp4"));
        if (!opened) {
          state.SkipWithError(opened.error().chain().c_str());
          return;
        }
        encoder.emplace(std::move(*opened));
      }
      if (!encoder->send_frame_buffer(p.frame(n), n * kFrameInterval)) state.SkipWithError("send failed");
    }
    if (!std::move(*encoder).finish()) state.SkipWithError("finish failed");
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    cpu += process_cpu_seconds() - cpu0;
    bytes = folder_bytes(dir);
    ++runs;
  }
  report(state, wall, cpu, bytes, runs);
  std::filesystem::remove_all(dir);
}

void BM_FfmpegLibx264(benchmark::State& state) {
  if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) {
    state.SkipWithError("ffmpeg is not installed: no comparison (scripts/setup-deps installs it)");
    return;
  }
  Affinity pin(static_cast<int>(state.range(0)));
  const Page& p = page();
  const auto out = scratch_dir() / "ffmpeg.mp4";
  const auto bitrate = qz_recorder::pipeline::footage_bitrate(kWidth, kHeight);
  const std::string command =
      "ffmpeg -nostdin -v error -y -f rawvideo -pix_fmt bgra -s " + std::to_string(kWidth) + "x" +
      std::to_string(kHeight) + " -r " + std::to_string(kFps) +
      " -i - -c:v libx264 -preset veryfast -tune zerolatency -bf 0 -b:v " + std::to_string(bitrate) +
      " -x264-params keyint=infinite:scenecut=0 -pix_fmt yuv420p '" + out.string() + "'";
  double wall = 0, cpu = 0;
  std::uint64_t bytes = 0;
  int runs = 0;
  for (auto _ : state) {
    const auto wall0 = std::chrono::steady_clock::now();
    const double cpu0 = children_cpu_seconds();
    FILE* pipe = ::popen(command.c_str(), "w");
    if (pipe == nullptr) {
      state.SkipWithError("could not start ffmpeg");
      return;
    }
    for (int n = 0; n < kFrames; ++n) {
      const auto frame = p.frame(n);
      if (std::fwrite(frame.data(), 1, frame.size(), pipe) != frame.size()) break;
    }
    const int status = ::pclose(pipe);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("ffmpeg failed");
      return;
    }
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    cpu += children_cpu_seconds() - cpu0;
    bytes = std::filesystem::file_size(out);
    ++runs;
  }
  report(state, wall, cpu, bytes, runs);
  std::filesystem::remove(out);
}

// Opening an encoder runs on the capture thread at every rotation: its cost is frames not captured.
void BM_EncoderOpen(benchmark::State& state) {
  const auto path = scratch_dir() / "open.mp4";
  capture_layer::VideoEncodingSettings video;
  video.width = kWidth;
  video.height = kHeight;
  video.bitrate = qz_recorder::pipeline::footage_bitrate(kWidth, kHeight);
  for (auto _ : state) {
    auto encoder = capture_layer::SegmentEncoder::create(video, {}, {}, path);
    if (!encoder) {
      state.SkipWithError(encoder.error().chain().c_str());
      return;
    }
    state.PauseTiming();
    if (!std::move(*encoder).finish()) state.SkipWithError("finish failed");
    state.ResumeTiming();
  }
  std::filesystem::remove(path);
}

// The CPU conversions of the encode path, per 1080p frame.
void BM_Nv12Convert(benchmark::State& state) {
  const auto frame = page().frame(0);
  for (auto _ : state) {
    auto out = qz_recorder::pipeline::nv12_convert(frame, kWidth, kHeight);
    benchmark::DoNotOptimize(out);
  }
}

void BM_ScaleBgra(benchmark::State& state) {
  // A 1365 x 767 window recorded at 1364 x 766.
  std::vector<std::uint8_t> window(std::size_t{1365} * 767 * 4);
  std::copy_n(page().frame(0).begin(), window.size(), window.begin());
  for (auto _ : state) {
    auto out = qz_recorder::pipeline::scale_bgra(window, 1365, 767, 1364, 766);
    benchmark::DoNotOptimize(out);
  }
}

void BM_UnpaddedBytes(benchmark::State& state) {
  // 1366 x 768 with padded rows: the parallel row copy into the session's frame buffer.
  constexpr std::uint32_t kPitch = 5632;
  std::vector<std::uint8_t> mapped(std::size_t{kPitch} * 768, 1);
  std::vector<std::uint8_t> session(capture_layer::kFrameBufferBytes);
  for (auto _ : state) {
    capture_layer::Frame frame(
        capture_layer::Surface{.bytes = mapped, .width = 1366, .height = 768, .row_pitch = kPitch}, 0,
        std::nullopt, session);
    auto fb = frame.buffer();
    benchmark::DoNotOptimize(fb->unpadded_bytes().data());
  }
}

}  // namespace

BENCHMARK(BM_SegmentEncoder)
    ->ArgName("cores")
    ->Arg(0)
    ->Arg(2)
    ->Iterations(2)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_FfmpegLibx264)
    ->ArgName("cores")
    ->Arg(0)
    ->Arg(2)
    ->Iterations(2)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_EncoderOpen)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Nv12Convert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScaleBgra)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnpaddedBytes)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
