// Footage encoding cost and quality: 20 s of 1080p30 screen-like content (scrolling text), written
// once as raw BGRA frames to a file that both encoders read: the recorder's encoder (one run, 4 s
// segments, each earlier segment finished on another thread as the finaliser does) and the ffmpeg
// command with libx264 at the same preset, bitrate and 4 s GOP: with what the recorder cannot do
// without (no frame held back), the same with the recorder's own rate control, and veryfast as
// ffmpeg sets it up (which holds frames back for B frames and its lookahead; the recorder cannot:
// a segment ends at its last frame). Each runs on all cores
// and pinned to two cores of the allowed set (x264 sizes its thread pool from the affinity mask;
// the ffmpeg child inherits it). Both are judged against one reference luma, the source's.
//
// Counters: cpu_per_video_s (CPU seconds per second of video), fps (frames per wall second),
// mbit_per_s (bytes written), psnr_y (dB, of the mean squared error of the decoded luma against the
// source's BT.601 luma over all frames), worst_psnr_y (of the worst frame), boundary_psnr_y (over the
// first 10 frames after each 4 s boundary: the recorder's segment starts), and for the recorder
// first_frame_kb, avg_frame_kb and first_frame_x (the largest segment's first frame over the run's
// average frame).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "affinity.hpp"
#include "capture_layer/encoder.hpp"
#include "capture_layer/frame.hpp"
#include "capture_layer/image_scale.hpp"
#include "qz_recorder/encode_path.hpp"
#include "qz_recorder/footage_layout.hpp"
#include "velto_testing/temp_dir.hpp"

namespace {

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr int kFps = 30;
constexpr int kSeconds = 20;
constexpr int kFrames = kSeconds * kFps;
constexpr int kFramesPerSegment = 4 * kFps;
constexpr std::uint32_t kScrollRows = 3;  // per frame
constexpr std::int64_t kFrameInterval = 10'000'000 / kFps;
constexpr std::size_t kFrameBytes = std::size_t{kWidth} * kHeight * 4;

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
            kFrameBytes};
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

// The source's luma by the BT.601 limited-range formula, one plane per frame.
std::vector<std::uint8_t> reference_luma(int n) {
  const auto px = page().frame(n);
  std::vector<std::uint8_t> y(std::size_t{kWidth} * kHeight);
  for (std::size_t i = 0; i < y.size(); ++i) {
    const int b = px[i * 4], g = px[i * 4 + 1], r = px[i * 4 + 2];
    y[i] = static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
  }
  return y;
}

// Every benchmark's folder.
const velto_testing::TempDir& bench_dir() {
  static const velto_testing::TempDir dir{velto_testing::bench_parent(), "velto-encode-bench"};
  return dir;
}

// The raw frames both encoders read (about 5 GB), written on first use.
const std::filesystem::path& raw_frames() {
  static const std::filesystem::path raw = [] {
    auto path = bench_dir() / "frames.bgra";
    std::ofstream out(path, std::ios::binary);
    for (int n = 0; n < kFrames; ++n) {
      const auto f = page().frame(n);
      out.write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
    }
    if (!out) throw std::runtime_error("could not write the raw frames");
    return path;
  }();
  return raw;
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

bool have_ffmpeg() {
  return std::system("command -v ffmpeg >/dev/null 2>&1 && command -v ffprobe >/dev/null 2>&1") == 0;
}

std::string quoted(const std::filesystem::path& p) {
  return "'" + p.string() + "'";
}

std::string run_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;)
    out.append(buf, n);
  ::pclose(pipe);
  return out;
}

struct Quality {
  double psnr_y = 0;           // of the mean squared error over every frame
  double worst_psnr_y = 0;     // of the worst frame
  double boundary_psnr_y = 0;  // over the first 10 frames after each segment boundary (4 s, 8 s, ...)
};

double psnr(double mse) {
  return 10.0 * std::log10(255.0 * 255.0 / std::max(mse, 1e-9));
}

// Decodes the files in order and compares each frame's luma with the source's; nullopt when the
// frame count differs.
std::optional<Quality> quality(const std::vector<std::filesystem::path>& files) {
  const auto list = bench_dir() / "decode.txt";
  {
    std::ofstream out(list);
    for (const auto& f : files)
      out << "file " << quoted(f) << "\n";
  }
  const std::string command = "ffmpeg -nostdin -v error -f concat -safe 0 -i " + quoted(list) +
                              " -fps_mode passthrough -f rawvideo -pix_fmt yuv420p -";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  const std::size_t luma = std::size_t{kWidth} * kHeight;
  std::vector<std::uint8_t> frame(luma * 3 / 2);
  double squared = 0, worst = 0, boundary = 0;
  int frames = 0, boundary_frames = 0;
  while (std::fread(frame.data(), 1, frame.size(), pipe) == frame.size()) {
    if (frames >= kFrames) {
      ++frames;
      break;
    }
    const auto ref = reference_luma(frames);
    double frame_squared = 0;
    for (std::size_t i = 0; i < luma; ++i) {
      const double d = static_cast<double>(frame[i]) - ref[i];
      frame_squared += d * d;
    }
    squared += frame_squared;
    worst = std::max(worst, frame_squared / static_cast<double>(luma));
    if (frames >= kFramesPerSegment && frames % kFramesPerSegment < 10) {
      boundary += frame_squared;
      ++boundary_frames;
    }
    ++frames;
  }
  ::pclose(pipe);
  if (frames != kFrames) return std::nullopt;
  return Quality{.psnr_y = psnr(squared / (static_cast<double>(luma) * frames)),
                 .worst_psnr_y = psnr(worst),
                 .boundary_psnr_y = psnr(boundary / (static_cast<double>(luma) * boundary_frames))};
}

std::vector<std::uint64_t> packet_sizes(const std::filesystem::path& file) {
  std::vector<std::uint64_t> sizes;
  const auto text = run_output("ffprobe -v error -select_streams v:0 -show_entries packet=size -of csv=p=0 " +
                               quoted(file));
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto end = text.find('\n', pos);
    const auto line = text.substr(pos, end - pos);
    if (!line.empty()) sizes.push_back(std::stoull(line));
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return sizes;
}

std::uint64_t total_bytes(const std::vector<std::filesystem::path>& files) {
  std::uint64_t total = 0;
  for (const auto& f : files)
    total += std::filesystem::file_size(f);
  return total;
}

void report(benchmark::State& state, double wall, double cpu, std::uint64_t bytes, int runs,
            const std::vector<std::filesystem::path>& files) {
  state.counters["fps"] = kFrames * runs / wall;
  state.counters["cpu_per_video_s"] = cpu / (double{kSeconds} * runs);
  state.counters["mbit_per_s"] = static_cast<double>(bytes) * 8 / 1e6 / kSeconds;
  if (auto q = quality(files)) {
    state.counters["psnr_y"] = q->psnr_y;
    state.counters["worst_psnr_y"] = q->worst_psnr_y;
    state.counters["boundary_psnr_y"] = q->boundary_psnr_y;
  } else {
    state.SkipWithError("the decoded frames do not match the source's count");
  }
}

// Reads frame after frame from the raw file, as a capture hands them over.
class FrameReader {
 public:
  FrameReader() : fd_(::open(raw_frames().c_str(), O_RDONLY | O_CLOEXEC)), buffer_(kFrameBytes) {}
  ~FrameReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::optional<std::span<const std::uint8_t>> read(int n) {
    std::size_t got = 0;
    while (got < kFrameBytes) {
      const ssize_t r = ::pread(fd_, buffer_.data() + got, kFrameBytes - got,
                                static_cast<off_t>(std::size_t(n) * kFrameBytes + got));
      if (r <= 0) return std::nullopt;
      got += static_cast<std::size_t>(r);
    }
    return std::span<const std::uint8_t>(buffer_);
  }

 private:
  int fd_;
  std::vector<std::uint8_t> buffer_;
};

capture_layer::VideoEncodingSettings footage_settings() {
  capture_layer::VideoEncodingSettings video;
  video.width = kWidth;
  video.height = kHeight;
  video.frame_rate = kFps;
  video.bitrate = qz_recorder::pipeline::footage_bitrate(kWidth, kHeight);
  return video;
}

void BM_SegmentEncoder(benchmark::State& state) {
  if (!have_ffmpeg()) {
    state.SkipWithError("ffmpeg is not installed: nothing decodes the output (scripts/setup-deps)");
    return;
  }
  raw_frames();
  CpuPin pin(static_cast<int>(state.range(0)));
  const auto dir = bench_dir() / "velto";
  std::vector<std::filesystem::path> files;
  double wall = 0, cpu = 0;
  std::uint64_t bytes = 0;
  int runs = 0;
  for (auto _ : state) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    files.clear();
    FrameReader reader;
    const auto wall0 = std::chrono::steady_clock::now();
    const double cpu0 = process_cpu_seconds();
    auto run = capture_layer::EncoderRun::open(footage_settings(), {}, {});
    if (!run) {
      state.SkipWithError(run.error().chain().c_str());
      return;
    }
    std::optional<capture_layer::SegmentEncoder> encoder;
    std::optional<std::thread> finaliser;
    bool failed = false;
    for (int n = 0; n < kFrames; ++n) {
      if (n % kFramesPerSegment == 0) {
        files.push_back(dir / qz_recorder::pipeline::segment_file_name(n / kFramesPerSegment, ".mp4"));
        auto next = capture_layer::SegmentEncoder::create(*run, files.back());
        if (!next) {
          state.SkipWithError(next.error().chain().c_str());
          return;
        }
        if (encoder) {
          if (finaliser) finaliser->join();
          finaliser.emplace([&failed, seg = std::move(*encoder)]() mutable {
            if (!std::move(seg).finish()) failed = true;
          });
        }
        encoder.emplace(std::move(*next));
      }
      auto frame = reader.read(n);
      if (!frame || !encoder->send_frame_buffer(*frame, n * kFrameInterval)) failed = true;
    }
    if (finaliser) finaliser->join();
    if (!std::move(*encoder).finish()) failed = true;
    run->reset();
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    cpu += process_cpu_seconds() - cpu0;
    if (failed) {
      state.SkipWithError("a send or finish failed");
      return;
    }
    bytes = total_bytes(files);
    ++runs;
  }
  report(state, wall, cpu, bytes, runs, files);
  // A segment's first frame against the run's average frame.
  std::uint64_t largest_first = 0, sum = 0, count = 0;
  for (const auto& f : files) {
    const auto sizes = packet_sizes(f);
    if (sizes.empty()) continue;
    largest_first = std::max(largest_first, sizes.front());
    for (auto size : sizes)
      sum += size;
    count += sizes.size();
  }
  if (count > 0) {
    state.counters["first_frame_x"] = static_cast<double>(largest_first) / (static_cast<double>(sum) / count);
    state.counters["first_frame_kb"] = static_cast<double>(largest_first) / 1000;
    state.counters["avg_frame_kb"] = static_cast<double>(sum) / count / 1000;
  }
}

void BM_FfmpegLibx264(benchmark::State& state) {
  if (!have_ffmpeg()) {
    state.SkipWithError("ffmpeg is not installed: no comparison (scripts/setup-deps installs it)");
    return;
  }
  CpuPin pin(static_cast<int>(state.range(0)));
  const auto out = bench_dir() / "ffmpeg.mp4";
  const auto bitrate = qz_recorder::pipeline::footage_bitrate(kWidth, kHeight);
  // tuning 0: what the recorder cannot do without (no frame held back, so no B frames and no
  // lookahead; an IDR every 4 s), the rest libx264's own; 1: veryfast as ffmpeg sets it up, with
  // an IDR every 4 s; 2: tuning 0 with the recorder's quantiser at the IDR and its VBV.
  const std::string gop = std::to_string(kFramesPerSegment);
  const std::string zero_delay =
      " -tune zerolatency -bf 0 -x264-params keyint=" + gop + ":min-keyint=" + gop + ":scenecut=0";
  const std::string tuning = state.range(1) == 0 ? zero_delay
                             : state.range(1) == 1
                                 ? " -g " + gop
                                 : zero_delay +
                                       ":ipratio=1.0:vbv-maxrate=" + std::to_string(bitrate / 1000 * 5 / 4) +
                                       ":vbv-bufsize=" + std::to_string(bitrate / 1000 * 2);
  const std::string command = "ffmpeg -nostdin -v error -y -f rawvideo -pix_fmt bgra -s " +
                              std::to_string(kWidth) + "x" + std::to_string(kHeight) + " -r " +
                              std::to_string(kFps) + " -i " + quoted(raw_frames()) +
                              " -c:v libx264 -preset veryfast -b:v " + std::to_string(bitrate) + tuning +
                              " -pix_fmt yuv420p " + quoted(out);
  double wall = 0, cpu = 0;
  std::uint64_t bytes = 0;
  int runs = 0;
  for (auto _ : state) {
    const auto wall0 = std::chrono::steady_clock::now();
    const double cpu0 = children_cpu_seconds();
    const int status = std::system(command.c_str());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("ffmpeg failed");
      return;
    }
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    cpu += children_cpu_seconds() - cpu0;
    bytes = std::filesystem::file_size(out);
    ++runs;
  }
  report(state, wall, cpu, bytes, runs, {out});
}

// 40 s of a still screen, then the 20 s of scrolling text, through the recorder's encoder in 4 s
// segments: the largest 10 s of bits (a window moved by a second at a time) over 10 s of the target,
// which the cap keeps under 1.5. Its anchor is the target bitrate itself; the frames come from
// memory, not the file, as no other encoder reads them.
void BM_StillThenScrolling(benchmark::State& state) {
  if (!have_ffmpeg()) {
    state.SkipWithError("ffmpeg is not installed: nothing reads the packet sizes (scripts/setup-deps)");
    return;
  }
  CpuPin pin(static_cast<int>(state.range(0)));
  constexpr int kStill = 40 * kFps;
  const auto dir = bench_dir() / "still";
  const auto video = footage_settings();
  double worst = 0, moving = 0;
  for (auto _ : state) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::vector<std::filesystem::path> files;
    auto run = capture_layer::EncoderRun::open(video, {}, {});
    if (!run) {
      state.SkipWithError(run.error().chain().c_str());
      return;
    }
    std::optional<capture_layer::SegmentEncoder> encoder;
    for (int n = 0; n < kStill + kFrames; ++n) {
      if (n % kFramesPerSegment == 0) {
        if (encoder && !std::move(*encoder).finish()) {
          state.SkipWithError("a finish failed");
          return;
        }
        files.push_back(dir / qz_recorder::pipeline::segment_file_name(n / kFramesPerSegment, ".mp4"));
        auto next = capture_layer::SegmentEncoder::create(*run, files.back());
        if (!next) {
          state.SkipWithError(next.error().chain().c_str());
          return;
        }
        encoder.emplace(std::move(*next));
      }
      if (!encoder->send_frame_buffer(page().frame(std::max(0, n - kStill)), n * kFrameInterval)) {
        state.SkipWithError("a send failed");
        return;
      }
    }
    if (!std::move(*encoder).finish()) {
      state.SkipWithError("a finish failed");
      return;
    }
    run->reset();
    state.PauseTiming();
    std::vector<std::uint64_t> sizes;
    for (const auto& f : files)
      for (auto size : packet_sizes(f))
        sizes.push_back(size);
    if (sizes.size() != std::size_t{kStill + kFrames}) {
      state.SkipWithError("the packets do not match the frames sent");
      return;
    }
    const double ten_seconds = double(video.bitrate) / 8 * 10;
    worst = 0;
    for (std::size_t start = 0; start + 10 * kFps <= sizes.size(); start += kFps) {
      double bytes = 0;
      for (std::size_t n = start; n < start + 10 * kFps; ++n)
        bytes += static_cast<double>(sizes[n]);
      worst = std::max(worst, bytes / ten_seconds);
    }
    moving = 0;
    for (std::size_t n = kStill; n < sizes.size(); ++n)
      moving += static_cast<double>(sizes[n]);
    state.ResumeTiming();
  }
  state.counters["worst_10s_over_target"] = worst;
  state.counters["scrolling_mbit_per_s"] = moving * 8 / 1e6 / kSeconds;
  state.counters["target_mbit_per_s"] = video.bitrate / 1e6;
}

// Opening a run (x264 itself) happens once per recording; opening a segment at every rotation.
void BM_EncoderRunOpen(benchmark::State& state) {
  for (auto _ : state) {
    auto run = capture_layer::EncoderRun::open(footage_settings(), {}, {});
    if (!run) {
      state.SkipWithError(run.error().chain().c_str());
      return;
    }
    state.PauseTiming();
    run->reset();
    state.ResumeTiming();
  }
}

void BM_SegmentOpen(benchmark::State& state) {
  const auto path = bench_dir() / "open.mp4";
  auto run = capture_layer::EncoderRun::open(footage_settings(), {}, {});
  if (!run) {
    state.SkipWithError(run.error().chain().c_str());
    return;
  }
  for (auto _ : state) {
    auto encoder = capture_layer::SegmentEncoder::create(*run, path);
    if (!encoder) {
      state.SkipWithError(encoder.error().chain().c_str());
      return;
    }
    state.PauseTiming();
    if (!std::move(*encoder).finish()) state.SkipWithError("finish failed");
    state.ResumeTiming();
  }
}

// The CPU conversions of the encode path, per frame.
void BM_Nv12Convert(benchmark::State& state) {
  const auto frame = page().frame(0);
  for (auto _ : state) {
    auto out = qz_recorder::pipeline::nv12_convert(frame, kWidth, kHeight);
    benchmark::DoNotOptimize(out);
  }
}

// A 1365 x 767 window recorded at 1364 x 766, as the encoder's thread does it: I420 at the window's
// size, then scaled.
void BM_ScaleToEncoderSize(benchmark::State& state) {
  constexpr std::uint32_t w = 1365, h = 767, tw = 1364, th = 766;
  std::vector<std::uint8_t> window(std::size_t{w} * h * 4);
  std::copy_n(page().frame(0).begin(), window.size(), window.begin());
  constexpr std::uint32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  std::vector<std::uint8_t> sy(std::size_t{w} * h), su(std::size_t{cw} * ch), sv(su.size());
  std::vector<std::uint8_t> ty(std::size_t{tw} * th), tu(std::size_t{tw / 2} * (th / 2)), tv(tu.size());
  const capture_layer::I420Planes src{
      .y = sy.data(), .y_stride = w, .u = su.data(), .u_stride = cw, .v = sv.data(), .v_stride = cw};
  const capture_layer::I420Planes dst{
      .y = ty.data(), .y_stride = tw, .u = tu.data(), .u_stride = tw / 2, .v = tv.data(), .v_stride = tw / 2};
  for (auto _ : state) {
    if (!capture_layer::bgra_to_i420(window.data(), w * 4, w, h, src) ||
        !capture_layer::scale_i420(src, w, h, dst, tw, th)) {
      state.SkipWithError("scaling failed");
      return;
    }
    benchmark::ClobberMemory();
  }
}

// The BGRA resize of the NV12 path (libswscale).
void BM_ScaleBgra(benchmark::State& state) {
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
    ->ArgNames({"cores", "tuning"})
    ->ArgsProduct({{0, 2}, {0, 1, 2}})
    ->Iterations(2)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_StillThenScrolling)
    ->ArgName("cores")
    ->Arg(2)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_EncoderRunOpen)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SegmentOpen)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Nv12Convert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScaleToEncoderSize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScaleBgra)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnpaddedBytes)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
