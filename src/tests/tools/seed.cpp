// velto-seed (test only): writes clip files as the recorder and the clip job make them, for the
// tests that play clips. A video clip is the test X client's animated picture put through the
// recorder's encode path into four-second footage segments and cut from them by the clip
// cutter, with a tone recorded as the desktop sound (the recorder's AAC encoder and sound
// segments) muxed in when asked; a sound clip is the tone alone, cut the same way.
//
//   velto-seed SCENARIO.json    ("-": the scenario on standard input)
//
//   {"clips": [{"path": "/…/clips/t1/monitor-1.mp4", "seconds": 20, "width": 1280, "height": 720,
//               "rate": 30, "footage": 2.0, "color": "336699", "sound": true},
//              {"path": "/…/clips/t1/desktop.m4a", "seconds": 20, "sound_only": true}]}
//
// "footage" is where the clip's footage starts on the trade's clock, in seconds: the frame
// counter counts frames of that clock, so feeds of one moment show one number. "layout":
// "movie-last" writes a clip with sound as earlier versions did, its movie box after the media.
// "segment": true writes one footage segment as the recorder leaves it, instead of a clip.
// Every clip is made at once, each on a thread of its own. One line per clip on standard output
// ("{path} {bytes}"); on a failure the error on standard error and exit status 1.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "capture_layer/encoder.hpp"
#include "capture_layer/frame.hpp"
#include "qz_core/clip/audio.hpp"
#include "qz_core/clip/video.hpp"
#include "qz_core/footage/segment.hpp"
#include "qz_recorder/audio/mft.hpp"
#include "qz_recorder/audio/writer.hpp"
#include "qz_recorder/encode_path.hpp"
#include "qz_recorder/footage_layout.hpp"
#include "velto_isobmff_testing/fixtures.hpp"
#include "velto_json/value.hpp"
#include "velto_testing/test_pattern.hpp"
#include "velto_time/time.hpp"

namespace {

namespace fs = std::filesystem;
using qz_core::footage::Segment;
using velto_time::Instant;

// The recorder closes a video segment every four seconds.
constexpr int kSegmentSeconds = 4;

struct ClipSpec {
  fs::path path;
  double seconds = 10;
  std::uint32_t width = 1280;
  std::uint32_t height = 720;
  std::uint32_t rate = 30;
  double footage = 0;
  std::uint32_t color = 0x808080;
  bool sound = false;
  bool sound_only = false;
  bool segment = false;
  bool movie_last = false;
};

template <class T>
T must(velto_base::Result<T> r, const std::string& what) {
  if (!r) throw std::runtime_error(what + ": " + r.error().chain());
  return std::move(*r);
}
void must(const velto_base::Status& s, const std::string& what) {
  if (!s) throw std::runtime_error(what + ": " + s.error().chain());
}

double number(const velto_json::Value& v, const char* key, double fallback) {
  const auto* m = v.find(key);
  if (m == nullptr) return fallback;
  switch (m->kind()) {
    case velto_json::Value::Kind::Unsigned:
      return static_cast<double>(m->as_unsigned());
    case velto_json::Value::Kind::Signed:
      return static_cast<double>(m->as_signed());
    case velto_json::Value::Kind::Float:
      return m->as_float();
    default:
      throw std::runtime_error(fmt::format("\"{}\" is not a number", key));
  }
}
bool flag(const velto_json::Value& v, const char* key) {
  const auto* m = v.find(key);
  return m != nullptr && m->kind() == velto_json::Value::Kind::Bool && m->as_bool();
}
std::string text(const velto_json::Value& v, const char* key) {
  const auto* m = v.find(key);
  return m != nullptr && m->is_string() ? m->as_string() : std::string();
}

std::vector<ClipSpec> read_scenario(const std::string& json) {
  auto doc = velto_json::parse_value(json);
  if (!doc) throw std::runtime_error("scenario: " + doc.error().message());
  const auto* clips = doc->find("clips");
  if (clips == nullptr || !clips->is_array()) throw std::runtime_error("scenario: no \"clips\" list");
  std::vector<ClipSpec> out;
  for (const auto& c : clips->elements()) {
    ClipSpec s;
    s.path = text(c, "path");
    if (s.path.empty() || !s.path.is_absolute())
      throw std::runtime_error("scenario: a clip without an absolute path");
    s.seconds = number(c, "seconds", s.seconds);
    s.width = static_cast<std::uint32_t>(number(c, "width", s.width));
    s.height = static_cast<std::uint32_t>(number(c, "height", s.height));
    s.rate = static_cast<std::uint32_t>(number(c, "rate", s.rate));
    s.footage = number(c, "footage", s.footage);
    if (const auto color = text(c, "color"); !color.empty()) s.color = std::stoul(color, nullptr, 16);
    s.sound = flag(c, "sound");
    s.sound_only = flag(c, "sound_only");
    s.segment = flag(c, "segment");
    s.movie_last = text(c, "layout") == "movie-last";
    if (s.seconds <= 0 || s.rate == 0 || s.width == 0 || s.height == 0)
      throw std::runtime_error("scenario: " + s.path.string() + " has no length, rate or size");
    out.push_back(std::move(s));
  }
  return out;
}

// An instant for the footage's start; the clips carry no clock, so any will do.
const Instant kFootageStart = Instant::from_unix_millis(1'741'617'060'000);

Instant after(double seconds) {
  return kFootageStart.plus(
      std::chrono::microseconds(static_cast<std::int64_t>(std::llround(seconds * 1e6))));
}

// The footage segments of the animated picture, as the recorder's video pipeline writes them:
// one encoder run, a segment file per four seconds (or all of it in `one_file`), each frame
// through the encode path.
std::vector<Segment> record_video(const ClipSpec& c, const fs::path& dir, const fs::path& one_file = {}) {
  namespace pipeline = qz_recorder::pipeline;
  const pipeline::EncoderSize size = pipeline::encoder_size(c.width, c.height);
  capture_layer::VideoEncodingSettings video;
  video.width = size.width;
  video.height = size.height;
  video.frame_rate = c.rate;
  video.bitrate = pipeline::footage_bitrate(size.width, size.height);
  auto run = must(capture_layer::EncoderRun::open(video, {}, {}), "encoder");
  pipeline::EncodeState state{
      .source_id = "monitor-1", .seq = 0, .encoder = size, .nv12_input = false, .last_logged = {}};
  const auto frames = static_cast<std::uint64_t>(std::llround(c.seconds * c.rate));
  const std::uint64_t per_segment = one_file.empty() ? std::uint64_t{c.rate} * kSegmentSeconds : frames;
  const auto first_counter = static_cast<std::uint64_t>(std::llround(c.footage * c.rate));
  std::vector<std::uint8_t> picture(std::size_t{c.width} * c.height * 4);
  std::vector<std::uint8_t> scratch;
  std::vector<Segment> segments;
  std::optional<capture_layer::SegmentEncoder> encoder;
  for (std::uint64_t n = 0; n < frames; ++n) {
    if (n % per_segment == 0) {
      if (encoder) must(std::move(*encoder).finish(), "finish segment");
      const std::uint64_t seq = n / per_segment;
      const fs::path path = one_file.empty() ? dir / pipeline::segment_file_name(seq, ".mp4") : one_file;
      encoder.emplace(must(capture_layer::SegmentEncoder::create(run, path), "segment " + path.string()));
      const std::uint64_t end = std::min(frames, n + per_segment);
      segments.push_back({.seq = seq,
                          .path = path,
                          .start_ts = after(static_cast<double>(n) / c.rate),
                          .end_ts = after(static_cast<double>(end) / c.rate)});
    }
    velto_testing::pattern::paint(
        picture, static_cast<int>(c.width), static_cast<int>(c.height),
        velto_testing::pattern::animate(first_counter + n, static_cast<int>(c.width),
                                        static_cast<int>(c.height), c.color));
    const capture_layer::Surface surface{
        .bytes = picture, .width = c.width, .height = c.height, .row_pitch = c.width * 4};
    const auto stamp = static_cast<std::int64_t>(n * 10'000'000 / c.rate);
    capture_layer::Frame frame(surface, stamp, std::nullopt, scratch);
    must(pipeline::encode_frame(state, *encoder, frame), "encode frame");
  }
  must(std::move(*encoder).finish(), "finish segment");
  return segments;
}

// The sound segments of a tone as the desktop sound source records it: 440 Hz with a short
// 880 Hz beep at the start of every second, so a listener hears where the clip is.
std::vector<Segment> record_sound(double seconds, const fs::path& root) {
  namespace audio = qz_recorder::audio;
  auto writer = must(audio::writer::AudioSegmentWriter::open(root, "seed", "audio-desktop", 0, kFootageStart),
                     "sound segments");
  auto aac = must(audio::mft::Transform::new_aac_encoder(), "AAC encoder");
  constexpr int kRate = 48000;
  std::vector<std::int16_t> pcm(2 * kRate / 10);  // 100 ms a block
  const auto blocks = static_cast<std::int64_t>(std::ceil(seconds * 10));
  const auto write_all = [&](const std::vector<audio::mft::Chunk>& chunks) {
    for (const auto& chunk : chunks)
      must(writer.write_frame(*chunk), "write sound frame");
  };
  for (std::int64_t b = 0; b < blocks; ++b) {
    for (std::size_t i = 0; i < pcm.size() / 2; ++i) {
      const double t = static_cast<double>(b * (kRate / 10) + static_cast<std::int64_t>(i)) / kRate;
      const double hz = std::fmod(t, 1.0) < 0.05 ? 880 : 440;
      pcm[2 * i] = pcm[2 * i + 1] = static_cast<std::int16_t>(0.3 * std::sin(2 * M_PI * hz * t) * 32767);
    }
    write_all(must(aac->process_input({reinterpret_cast<const std::uint8_t*>(pcm.data()),
                                       pcm.size() * sizeof(std::int16_t)}),
                   "encode sound"));
  }
  write_all(must(aac->drain(), "drain sound"));
  const fs::path source = writer.source_dir();
  must(writer.finish(), "finish sound");
  std::vector<Segment> segments;
  std::ifstream index(source / "index.jsonl");
  for (std::string line; std::getline(index, line);) {
    auto s = must(qz_core::footage::segment_from_index_line(line), "sound index");
    if (s.path.is_relative()) s.path = source / s.path;
    segments.push_back(std::move(s));
  }
  return segments;
}

void make_clip(const ClipSpec& c) {
  const fs::path work = fs::path(c.path).concat(".seed");
  fs::remove_all(work);
  fs::create_directories(work / "video");
  fs::create_directories(c.path.parent_path());
  const Instant end = after(c.seconds);
  if (c.segment) {
    record_video(c, work, c.path);
  } else if (c.sound_only) {
    const auto sound = record_sound(c.seconds, work / "sound");
    auto cut = must(qz_core::clip::extract_audio_clip(sound, kFootageStart, end, c.path), "sound clip");
    if (!cut) throw std::runtime_error("the sound clip is empty");
  } else if (c.sound) {
    const auto video = record_video(c, work / "video");
    const auto sound = record_sound(c.seconds, work / "sound");
    const fs::path cut_sound = work / "sound.m4a";
    must(qz_core::clip::extract_audio_clip(sound, kFootageStart, end, cut_sound,
                                           qz_core::clip::Durability::Scratch),
         "cut sound");
    if (c.movie_last) {
      const fs::path first = work / "movie-first.mp4";
      must(qz_core::clip::extract_clip(video, first, cut_sound), "clip");
      velto_isobmff_testing::rewrite_movie_last(first, c.path);
    } else {
      must(qz_core::clip::extract_clip(video, c.path, cut_sound), "clip");
    }
  } else {
    must(qz_core::clip::extract_clip(record_video(c, work / "video"), c.path), "clip");
  }
  fs::remove_all(work);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: velto-seed SCENARIO.json (\"-\" for standard input)\n";
    return 2;
  }
  try {
    std::string json;
    if (std::string(argv[1]) == "-") {
      json.assign(std::istreambuf_iterator<char>(std::cin), {});
    } else {
      std::ifstream in(argv[1]);
      if (!in) throw std::runtime_error(std::string("cannot read ") + argv[1]);
      json.assign(std::istreambuf_iterator<char>(in), {});
    }
    const auto clips = read_scenario(json);
    std::vector<std::string> errors(clips.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < clips.size(); ++i) {
      threads.emplace_back([&, i] {
        try {
          make_clip(clips[i]);
        } catch (const std::exception& e) {
          errors[i] = clips[i].path.string() + ": " + e.what();
        }
      });
    }
    for (auto& t : threads)
      t.join();
    bool failed = false;
    for (const auto& e : errors) {
      if (e.empty()) continue;
      std::cerr << e << "\n";
      failed = true;
    }
    if (failed) return 1;
    for (const auto& c : clips)
      std::cout << c.path.string() << " " << fs::file_size(c.path) << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
