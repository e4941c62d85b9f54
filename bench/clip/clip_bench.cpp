// A clip of the longest length (600 s) cut from 150 four-second 1080p segments at 8 Mbit/s,
// against a plain copy of the same bytes on the same disk made durable the same way (cp, then
// sync), and against `ffmpeg -c copy`. Pin it to two cores (taskset -c 0,1) to compare with the
// recorder's share of the machine.
//
// The segments are made once, in a temporary folder (VELTO_BENCH_DIR overrides its parent):
// real box layout and sample sizes, synthetic slice bytes behind 4-byte NAL lengths.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <stdexcept>
#include <vector>

#include "qz_core/clip/audio.hpp"
#include "qz_core/clip/mp4.hpp"
#include "qz_core/clip/video.hpp"
#include "velto_isobmff/writer.hpp"
#include "velto_testing/temp_dir.hpp"

extern char** environ;

namespace fs = std::filesystem;
namespace iso = velto_isobmff;

namespace {

constexpr int kSegments = 150;
constexpr int kFps = 30;
constexpr int kSegmentSeconds = 4;
constexpr std::uint64_t kBitrate = 8'000'000;

// What libx264 gives for 1920x1080 High profile with the recorder's settings.
const std::vector<std::uint8_t> kSps = {0x67, 0x64, 0x00, 0x28, 0xac, 0xb4, 0x03, 0xc0,
                                        0x11, 0x3f, 0x2c, 0x20, 0x00, 0x00, 0x03, 0x00,
                                        0x20, 0x00, 0x00, 0x07, 0x91, 0xe3, 0x06, 0x54};
const std::vector<std::uint8_t> kPps = {0x68, 0xef, 0x0f, 0xcb};

struct Fixture {
  velto_testing::TempDir tmp{velto_testing::bench_parent(), "velto-clip-bench"};
  fs::path dir = tmp.path();
  std::vector<qz_core::footage::Segment> segments;
  std::vector<qz_core::footage::Segment> sound;  // the desktop sound beside the video
  std::uint64_t bytes = 0;                       // of all video segment files
  std::uint64_t sound_bytes = 0;                 // of all sound segment files

  Fixture() {
    fs::create_directories(dir / "footage");

    std::mt19937_64 rng(42);
    std::vector<std::uint8_t> sample;
    const std::uint64_t per_segment = kBitrate / 8 * kSegmentSeconds;
    const int frames = kFps * kSegmentSeconds;
    const std::uint64_t idr = per_segment / 20;  // the IDR frame is about 6 P frames
    const std::uint64_t p_frame = (per_segment - idr) / (frames - 1);
    const auto t0 = velto_time::Instant::from_unix_millis(1'741'168'800'000);
    for (int s = 0; s < kSegments; ++s) {
      fs::path path = dir / "footage" / ("seg_" + std::to_string(1000000 + s).substr(1) + ".mp4");
      auto file = iso::OutputFile::create(path);
      auto w = iso::Writer::start(std::move(*file), {"isom", 512, {"isom", "iso2", "avc1", "mp41"}}, 90000);
      if (!w) throw std::runtime_error("writer");
      (void)w->add_track(
          {.timescale = 90000,
           .sample_entry = iso::AvcTrackConfig{.width = 1920, .height = 1080, .sps = kSps, .pps = kPps}});
      for (int f = 0; f < frames; ++f) {
        std::uint64_t size = f == 0 ? idr : p_frame * (80 + rng() % 41) / 100;  // P frames vary by +-20%
        sample.resize(size);
        for (std::size_t i = 8; i + 8 <= size; i += 8) {
          std::uint64_t v = rng();
          std::memcpy(&sample[i], &v, 8);
        }
        std::uint32_t nal = static_cast<std::uint32_t>(size - 4);
        sample[0] = static_cast<std::uint8_t>(nal >> 24);
        sample[1] = static_cast<std::uint8_t>(nal >> 16);
        sample[2] = static_cast<std::uint8_t>(nal >> 8);
        sample[3] = static_cast<std::uint8_t>(nal);
        sample[4] = f == 0 ? 0x65 : 0x41;  // IDR slice, non-IDR slice
        if (!w->write_sample(1, sample, {.duration = 3000, .is_sync = f == 0}))
          throw std::runtime_error("sample");
      }
      if (!w->finish()) throw std::runtime_error("finish");
      bytes += fs::file_size(path);
      segments.push_back({.seq = static_cast<std::uint64_t>(s),
                          .path = path,
                          .start_ts = t0.plus(std::chrono::seconds(s * kSegmentSeconds)),
                          .end_ts = t0.plus(std::chrono::seconds((s + 1) * kSegmentSeconds))});
    }
    // 48 kHz stereo AAC at 128 kbit/s: 1024 samples a frame, about 341 bytes each.
    const int aac_frames = kSegmentSeconds * 48000 / 1024;
    for (int s = 0; s < kSegments; ++s) {
      fs::path path = dir / "footage" / ("aud_" + std::to_string(1000000 + s).substr(1) + ".m4a");
      auto file = iso::OutputFile::create(path);
      auto w = iso::Writer::start(std::move(*file), {"isom", 512, {"isom", "mp41"}}, 48000);
      if (!w) throw std::runtime_error("writer");
      (void)w->add_track({.timescale = 48000,
                          .sample_entry = iso::AacTrackConfig{
                              .object_type = 2, .freq_index = 3, .channel_config = 2, .bitrate = 128000}});
      for (int f = 0; f < aac_frames; ++f) {
        sample.resize(300 + rng() % 83);
        for (auto& b : sample)
          b = static_cast<std::uint8_t>(rng());
        if (!w->write_sample(1, sample, {.duration = 1024, .is_sync = true}))
          throw std::runtime_error("sample");
      }
      if (!w->finish()) throw std::runtime_error("finish");
      sound_bytes += fs::file_size(path);
      sound.push_back({.seq = static_cast<std::uint64_t>(s),
                       .path = path,
                       .start_ts = t0.plus(std::chrono::seconds(s * kSegmentSeconds)),
                       .end_ts = t0.plus(std::chrono::seconds((s + 1) * kSegmentSeconds))});
    }
    std::ofstream list(dir / "concat.txt");
    for (const auto& s : segments)
      list << "file '" << s.path.string() << "'\n";
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The same bytes read and written through user space, as cp does it, then synced to the disk as
// a cut syncs its clip.
void plain_copy(const Fixture& f, const fs::path& out, bool with_sound = false) {
  int dst = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (dst < 0) throw std::runtime_error("open copy output");
  std::vector<char> buf(128 * 1024);
  std::vector<qz_core::footage::Segment> inputs = f.segments;
  if (with_sound) inputs.insert(inputs.end(), f.sound.begin(), f.sound.end());
  for (const auto& s : inputs) {
    int src = ::open(s.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (src < 0) throw std::runtime_error("open segment");
    ssize_t n;
    while ((n = ::read(src, buf.data(), buf.size())) > 0) {
      if (::write(dst, buf.data(), static_cast<std::size_t>(n)) != n) throw std::runtime_error("write");
    }
    ::close(src);
  }
  if (::fdatasync(dst) != 0) throw std::runtime_error("sync copy output");
  ::close(dst);
  int folder = ::open(out.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0 || ::fsync(folder) != 0) throw std::runtime_error("sync copy folder");
  ::close(folder);
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Cut and copy alternate, so that both see the same state of the page cache: the segments are
// cached after the first run, the outputs go through the cache to the same disk.
void BM_CutVsPlainCopy(benchmark::State& state) {
  Fixture& f = fixture();
  const fs::path cut = f.dir / "clip.mp4";
  const fs::path copy = f.dir / "copy.bin";
  double cut_s = 0, copy_s = 0;
  for (auto _ : state) {
    // Each run starts with no dirty pages and without the previous output: neither writeback
    // nor freeing the last file is part of a figure.
    fs::remove(copy);
    ::sync();
    auto t = std::chrono::steady_clock::now();
    plain_copy(f, copy);
    copy_s += seconds_since(t);
    fs::remove(cut);
    ::sync();
    t = std::chrono::steady_clock::now();
    auto r = qz_core::clip::extract_clip(f.segments, cut);
    double s = seconds_since(t);
    if (!r) {
      state.SkipWithError(r.error().chain().c_str());
      return;
    }
    cut_s += s;
    state.SetIterationTime(s);
  }
  const double mb = static_cast<double>(f.bytes) * static_cast<double>(state.iterations()) / 1e6;
  state.counters["cut_MB/s"] = mb / cut_s;
  state.counters["copy_MB/s"] = mb / copy_s;
  // 1.0 = as fast as copying and syncing; the aim is at least 1 / 1.2.
  state.counters["cut/copy"] = copy_s / cut_s;
  state.SetBytesProcessed(static_cast<std::int64_t>(f.bytes) * state.iterations());
}
BENCHMARK(BM_CutVsPlainCopy)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// A video clip with its sound, as a clip job cuts it: range(0) 0 is the two-pass way (the clip
// cut and synced, the sound cut and synced, then the clip rewritten with the sound and synced
// again), 1 the job's one pass (the sound cut to an unsynced scratch file, then one clip with
// both tracks, synced once). Against a plain copy of the video and sound segments, synced.
void BM_CutWithSoundVsPlainCopy(benchmark::State& state) {
  Fixture& f = fixture();
  const bool one_pass = state.range(0) == 1;
  const fs::path cut = f.dir / "clip.mp4";
  const fs::path sound = f.dir / ".mux-sound.m4a";
  const fs::path copy = f.dir / "copy.bin";
  const auto start = f.segments.front().start_ts, end = f.segments.back().end_ts;
  double cut_s = 0, copy_s = 0;
  for (auto _ : state) {
    fs::remove(copy);
    ::sync();
    auto t = std::chrono::steady_clock::now();
    plain_copy(f, copy, true);
    copy_s += seconds_since(t);
    fs::remove(cut);
    ::sync();
    t = std::chrono::steady_clock::now();
    velto_base::Status r;
    if (one_pass) {
      auto a =
          qz_core::clip::extract_audio_clip(f.sound, start, end, sound, qz_core::clip::Durability::Scratch);
      r = a ? qz_core::clip::extract_clip(f.segments, cut, sound)
            : velto_base::Status(std::unexpected(a.error()));
    } else {
      r = qz_core::clip::extract_clip(f.segments, cut);
      auto a = qz_core::clip::extract_audio_clip(f.sound, start, end, sound);
      if (r && a) r = qz_core::clip::mux_audio(cut, sound);
      if (r && !a) r = std::unexpected(a.error());
    }
    fs::remove(sound);
    double s = seconds_since(t);
    if (!r) {
      state.SkipWithError(r.error().chain().c_str());
      return;
    }
    cut_s += s;
    state.SetIterationTime(s);
  }
  const double mb =
      static_cast<double>(f.bytes + f.sound_bytes) * static_cast<double>(state.iterations()) / 1e6;
  state.counters["cut_MB/s"] = mb / cut_s;
  state.counters["copy_MB/s"] = mb / copy_s;
  state.counters["cut/copy"] = copy_s / cut_s;
  state.SetBytesProcessed(static_cast<std::int64_t>(f.bytes + f.sound_bytes) * state.iterations());
}
BENCHMARK(BM_CutWithSoundVsPlainCopy)
    ->ArgName("one_pass")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

std::optional<std::string> find_ffmpeg() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    fs::path candidate = fs::path(dirs.substr(start, end - start)) / "ffmpeg";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return std::nullopt;
}

// The same window joined by FFmpeg's concat demuxer and mp4 muxer, as a subprocess.
void BM_FfmpegStreamCopy(benchmark::State& state) {
  auto ffmpeg = find_ffmpeg();
  if (!ffmpeg) {
    state.SkipWithError("ffmpeg is not installed: no comparison with ffmpeg -c copy");
    return;
  }
  Fixture& f = fixture();
  const std::string list = (f.dir / "concat.txt").string();
  const std::string out = (f.dir / "ffmpeg.mp4").string();
  std::vector<std::string> args = {*ffmpeg, "-nostdin", "-v", "fatal", "-y", "-f",   "concat",
                                   "-safe", "0",        "-i", list,    "-c", "copy", out};
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("could not start ffmpeg");
      return;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("ffmpeg -c copy failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(f.bytes) * state.iterations());
}
BENCHMARK(BM_FfmpegStreamCopy)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// Opening a segment reads its box structure and seeks over the media data.
void BM_ReadSegment(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto r = qz_core::clip::read_segment(f.segments.front().path);
    if (!r) {
      state.SkipWithError(r.error().chain().c_str());
      return;
    }
    benchmark::DoNotOptimize(r->tracks().size());
  }
}
BENCHMARK(BM_ReadSegment)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
