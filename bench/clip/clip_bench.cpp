// A clip of the longest length (600 s) cut from 150 four-second 1080p segments at 8 Mbit/s,
// against a plain copy of the same bytes on the same disk made durable the same way (cp, then
// sync), and against `ffmpeg -c copy`. Pin it to two cores (taskset -c 0,1) to compare with the
// recorder's share of the machine.
//
// The segments are made once, in a temporary folder (VELTO_BENCH_DIR overrides its parent), by the
// recorder's own writers: the video by one x264 run of the segment encoder over scrolling text
// (each segment starts with an IDR frame), the desktop sound by the AAC encoder and the audio
// segment writer (10 s segments). Encoding 600 s of 1080p would take minutes, so the run encodes
// kDistinct segments and the 150 segment files repeat them in turn: real H.264 with the real
// sample sizes, and a clip whose frames can be checked against its segments'.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture_layer/encoder.hpp"
#include "qz_core/clip/audio.hpp"
#include "qz_core/clip/mp4.hpp"
#include "qz_core/clip/video.hpp"
#include "qz_recorder/audio/mft.hpp"
#include "qz_recorder/audio/writer.hpp"
#include "qz_recorder/encode_path.hpp"
#include "qz_recorder/footage_layout.hpp"
#include "velto_testing/media_check.hpp"
#include "velto_testing/temp_dir.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr int kSegments = 150;
constexpr int kDistinct = 5;  // segments encoded; the rest repeat them
constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr int kFps = 30;
constexpr int kSegmentSeconds = 4;
constexpr int kFramesPerSegment = kFps * kSegmentSeconds;
constexpr std::uint32_t kScrollRows = 3;  // per frame
constexpr std::size_t kFrameBytes = std::size_t{kWidth} * kHeight * 4;

// A tall page of small dark glyphs on a light background with coloured figures on the right, as a
// trading platform's log looks; frame n is the view kScrollRows * n rows down.
std::vector<std::uint8_t> make_page(std::uint32_t rows) {
  std::vector<std::uint8_t> px(std::size_t{kWidth} * rows * 4);
  for (std::size_t i = 0; i < px.size(); i += 4)
    px[i] = 250, px[i + 1] = 248, px[i + 2] = 245, px[i + 3] = 255;
  std::mt19937 rng(7);
  constexpr std::uint32_t kLine = 18, kCellW = 9, kGlyphW = 6, kGlyphH = 10;
  for (std::uint32_t line = 0; line + kLine <= rows; line += kLine) {
    for (std::uint32_t x = 8; x + kCellW < kWidth - 8; x += kCellW) {
      if (rng() % 7 == 0) continue;  // a space between words
      const bool figure = x > kWidth * 3 / 4, up = rng() % 2 == 0;
      const std::uint32_t bits = rng();
      for (std::uint32_t gy = 0; gy < kGlyphH; ++gy) {
        for (std::uint32_t gx = 0; gx < kGlyphW; ++gx) {
          if (((bits >> ((gy * 3 + gx) % 31)) & 1) == 0) continue;
          std::uint8_t* p = &px[(std::size_t{line + 4 + gy} * kWidth + x + gx) * 4];
          if (figure)
            p[0] = 40, p[1] = up ? 150 : 40, p[2] = up ? 30 : 200;
          else
            p[0] = p[1] = p[2] = 30;
        }
      }
    }
  }
  return px;
}

void encode_video(const fs::path& dir, std::vector<fs::path>& files) {
  constexpr int frames = kDistinct * kFramesPerSegment;
  const auto page = make_page(kHeight + kScrollRows * frames);
  capture_layer::VideoEncodingSettings video;
  video.width = kWidth;
  video.height = kHeight;
  video.frame_rate = kFps;
  video.bitrate = qz_recorder::pipeline::footage_bitrate(kWidth, kHeight);
  auto run = capture_layer::EncoderRun::open(video, {}, {});
  if (!run) throw std::runtime_error(run.error().chain());
  std::optional<capture_layer::SegmentEncoder> encoder;
  for (int n = 0; n < frames; ++n) {
    if (n % kFramesPerSegment == 0) {
      files.push_back(dir / qz_recorder::pipeline::segment_file_name(n / kFramesPerSegment, ".mp4"));
      auto next = capture_layer::SegmentEncoder::create(*run, files.back());
      if (!next) throw std::runtime_error(next.error().chain());
      if (encoder && !std::move(*encoder).finish()) throw std::runtime_error("finish segment");
      encoder.emplace(std::move(*next));
    }
    const std::span<const std::uint8_t> frame(page.data() + std::size_t{kWidth} * 4 * kScrollRows * n,
                                              kFrameBytes);
    if (!encoder->send_frame_buffer(frame, std::int64_t{n} * 10'000'000 / kFps))
      throw std::runtime_error("send frame");
  }
  if (!std::move(*encoder).finish()) throw std::runtime_error("finish segment");
}

// 600 s of 48 kHz stereo (two drifting tones and a little noise) through the AAC encoder into the
// audio segment writer, as a desktop sound source records it.
std::vector<qz_core::footage::Segment> encode_sound(const fs::path& root, velto_time::Instant t0) {
  namespace audio = qz_recorder::audio;
  auto writer = audio::writer::AudioSegmentWriter::open(root, "bench", "audio-desktop", 0, t0);
  if (!writer) throw std::runtime_error(writer.error().chain());
  auto aac = audio::mft::Transform::new_aac_encoder();
  if (!aac) throw std::runtime_error(aac.error().chain());
  std::mt19937 rng(3);
  std::vector<std::int16_t> pcm(2 * 4800);  // 100 ms a block
  const int blocks = kSegments * kSegmentSeconds * 10;
  auto write_all = [&](const std::vector<audio::mft::Chunk>& chunks) {
    for (const auto& c : chunks)
      if (!writer->write_frame(*c)) throw std::runtime_error("write sound frame");
  };
  for (int b = 0; b < blocks; ++b) {
    for (std::size_t i = 0; i < pcm.size() / 2; ++i) {
      const double t = (static_cast<double>(b) * 4800 + static_cast<double>(i)) / 48000.0;
      const double v = 0.3 * std::sin(2 * M_PI * (440 + 20 * std::sin(t / 7)) * t) +
                       0.2 * std::sin(2 * M_PI * 660 * t) +
                       0.02 * (static_cast<double>(rng() % 2001) / 1000 - 1);
      pcm[2 * i] = pcm[2 * i + 1] = static_cast<std::int16_t>(v * 32767);
    }
    auto out = (*aac)->process_input(
        {reinterpret_cast<const std::uint8_t*>(pcm.data()), pcm.size() * sizeof(std::int16_t)});
    if (!out) throw std::runtime_error(out.error().chain());
    write_all(*out);
  }
  auto rest = (*aac)->drain();
  if (!rest) throw std::runtime_error(rest.error().chain());
  write_all(*rest);
  const fs::path source = writer->source_dir();
  if (!writer->finish()) throw std::runtime_error("finish sound");
  std::vector<qz_core::footage::Segment> segments;
  std::ifstream index(source / "index.jsonl");
  for (std::string line; std::getline(index, line);) {
    auto s = qz_core::footage::segment_from_index_line(line);
    if (!s) throw std::runtime_error(s.error().chain());
    if (s->path.is_relative()) s->path = source / s->path;
    segments.push_back(*s);
  }
  return segments;
}

struct Fixture {
  velto_testing::TempDir tmp{velto_testing::bench_parent(), "velto-clip-bench"};
  fs::path dir = tmp.path();
  std::vector<fs::path> distinct;  // the encoded segments, in order
  std::vector<qz_core::footage::Segment> segments;
  std::vector<qz_core::footage::Segment> sound;  // the desktop sound beside the video
  std::uint64_t bytes = 0;                       // of all video segment files
  std::uint64_t sound_bytes = 0;                 // of all sound segment files

  Fixture() {
    fs::create_directories(dir / "encoded");
    fs::create_directories(dir / "footage");
    encode_video(dir / "encoded", distinct);
    const auto t0 = velto_time::Instant::from_unix_millis(1'741'168'800'000);
    for (int s = 0; s < kSegments; ++s) {
      const fs::path path = dir / "footage" / qz_recorder::pipeline::segment_file_name(s, ".mp4");
      fs::copy_file(distinct[s % kDistinct], path);
      bytes += fs::file_size(path);
      segments.push_back({.seq = static_cast<std::uint64_t>(s),
                          .path = path,
                          .start_ts = t0.plus(std::chrono::seconds(s * kSegmentSeconds)),
                          .end_ts = t0.plus(std::chrono::seconds((s + 1) * kSegmentSeconds))});
    }
    sound = encode_sound(dir / "sound", t0);
    for (const auto& s : sound)
      sound_bytes += fs::file_size(s.path);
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

// The decoded frames of one stream of a file, one hash a frame, and what ffmpeg said on its error
// stream.
struct Decoded {
  std::vector<std::string> video;
  std::size_t audio_frames = 0;
  std::string errors;
};

Decoded decode(const fs::path& file, const fs::path& errors) {
  namespace mc = velto_testing::media_check;
  auto r =
      mc::run("ffmpeg -nostdin -v error -i " + mc::quoted(file) + " -f framemd5 - 2>" + mc::quoted(errors));
  Decoded d;
  std::size_t pos = 0;
  while (pos < r.output.size()) {
    std::size_t end = r.output.find('\n', pos);
    if (end == std::string::npos) end = r.output.size();
    const std::string line = r.output.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty() || line[0] == '#') continue;
    if (line.starts_with("0,")) d.video.push_back(line.substr(line.rfind(',') + 1));
    if (line.starts_with("1,")) ++d.audio_frames;
  }
  std::ifstream in(errors);
  d.errors.assign(std::istreambuf_iterator<char>(in), {});
  if (r.status != 0 && d.errors.empty()) d.errors = "ffmpeg exited with " + std::to_string(r.status);
  return d;
}

// Not a speed figure: the clip a job cuts (video and sound in one pass) decoded whole by ffmpeg,
// every video frame compared with the frame of the segment it came from. Counters: frames and
// frames_matching (both 18,000 when the clip is right), sound_frames, decode_errors (0).
void BM_CutClipPlaysWhole(benchmark::State& state) {
  if (!velto_testing::media_check::have_tool("ffmpeg")) {
    state.SkipWithError("ffmpeg is not installed: nothing decodes the clip");
    return;
  }
  Fixture& f = fixture();
  const fs::path cut = f.dir / "clip.mp4";
  const fs::path sound = f.dir / ".mux-sound.m4a";
  const auto start = f.segments.front().start_ts, end = f.segments.back().end_ts;
  for (auto _ : state) {
    auto a =
        qz_core::clip::extract_audio_clip(f.sound, start, end, sound, qz_core::clip::Durability::Scratch);
    velto_base::Status r = a ? qz_core::clip::extract_clip(f.segments, cut, sound)
                             : velto_base::Status(std::unexpected(a.error()));
    fs::remove(sound);
    if (!r) {
      state.SkipWithError(r.error().chain().c_str());
      return;
    }
  }
  std::vector<std::vector<std::string>> source;
  std::size_t errors = 0;
  for (const auto& s : f.distinct) {
    auto d = decode(s, f.dir / "decode-errors.txt");
    if (!d.errors.empty()) ++errors;
    source.push_back(std::move(d.video));
  }
  const Decoded clip = decode(cut, f.dir / "decode-errors.txt");
  std::size_t matching = 0;
  for (std::size_t i = 0; i < clip.video.size(); ++i) {
    const auto& seg = source[(i / kFramesPerSegment) % kDistinct];
    if (i % kFramesPerSegment < seg.size() && seg[i % kFramesPerSegment] == clip.video[i]) ++matching;
  }
  if (!clip.errors.empty()) ++errors;
  state.counters["frames"] = static_cast<double>(clip.video.size());
  state.counters["frames_matching"] = static_cast<double>(matching);
  state.counters["sound_frames"] = static_cast<double>(clip.audio_frames);
  state.counters["decode_errors"] = static_cast<double>(errors);
  if (errors > 0 || matching != std::size_t{kSegments} * kFramesPerSegment || clip.audio_frames == 0)
    state.SkipWithError(("the clip does not play whole: " + clip.errors).c_str());
}
BENCHMARK(BM_CutClipPlaysWhole)->Unit(benchmark::kSecond)->Iterations(1);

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
