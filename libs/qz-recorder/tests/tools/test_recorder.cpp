// velto-test-recorder: a small recording process for tests that kill one. It records the given
// sources into one session folder with the real capture thread, video pipeline and audio track,
// each source continuing at the largest segment number its index holds plus one.
//
//   velto-test-recorder ROOT SESSION_ID [--monitor N] [--window XID] [--desktop-audio]
//                       [--segment-secs S]
//
// It writes "recording" on standard output once every source runs, and stops cleanly (every open
// segment finished and indexed) when its standard input closes, then writes "stopped".

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "capture_layer/capture.hpp"
#include "capture_layer/display.hpp"
#include "qz_core/footage/index.hpp"
#include "qz_recorder/audio/capture.hpp"
#include "qz_recorder/encode_path.hpp"
#include "qz_recorder/footage_layout.hpp"
#include "qz_recorder/pipeline/video_pipeline.hpp"

namespace pipeline = qz_recorder::pipeline;

namespace {

struct Args {
  std::filesystem::path root;
  std::string session_id;
  std::optional<std::uint64_t> monitor;
  std::optional<std::int64_t> window;
  bool desktop_audio = false;
  std::int64_t segment_secs = 4;
};

[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "velto-test-recorder: %s\n", text.c_str());
  std::exit(1);
}

Args parse(int argc, char** argv) {
  if (argc < 3)
    fail("usage: ROOT SESSION_ID [--monitor N] [--window XID] [--desktop-audio] [--segment-secs S]");
  Args a;
  a.root = argv[1];
  a.session_id = argv[2];
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) fail(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--monitor") {
      a.monitor = std::stoull(value());
    } else if (arg == "--window") {
      a.window = std::stoll(value());
    } else if (arg == "--desktop-audio") {
      a.desktop_audio = true;
    } else if (arg == "--segment-secs") {
      a.segment_secs = std::stoll(value());
    } else {
      fail("unknown argument " + arg);
    }
  }
  return a;
}

// The largest indexed seq plus one, or 0 for a source without footage.
std::uint64_t next_seq(const Args& a, const std::string& source_id) {
  auto lines = qz_core::footage::read_index(
      pipeline::index_path(pipeline::session_layout(a.root, a.session_id), source_id));
  if (!lines || lines->empty()) return 0;
  std::uint64_t top = 0;
  for (const auto& s : *lines)
    top = std::max(top, s.seq);
  return top + 1;
}

capture_layer::RunningCapture start_video(const Args& a, const std::string& source_id,
                                          capture_layer::CaptureItem item, std::uint32_t width,
                                          std::uint32_t height) {
  const auto size = pipeline::encoder_size(width, height);
  pipeline::CaptureSettings settings;
  settings.session_id = a.session_id;
  settings.source_id = source_id;
  settings.root = a.root;
  settings.segment_secs = a.segment_secs;
  settings.start_seq = next_seq(a, source_id);
  settings.width = size.width;
  settings.height = size.height;
  settings.bitrate = pipeline::footage_bitrate(size.width, size.height);
  auto running =
      capture_layer::start_capture_thread(pipeline::pipeline_handler(std::move(settings)), item, {});
  if (!running) fail(source_id + ": " + running.error().chain());
  return std::move(*running);
}

}  // namespace

int main(int argc, char** argv) {
  const Args a = parse(argc, argv);
  std::vector<capture_layer::RunningCapture> video;
  std::optional<qz_recorder::audio::capture::AudioCaptureHandle> audio;

  auto displays = capture_layer::open_displays();
  if ((a.monitor || a.window) && !displays) fail(displays.error().chain());
  if (a.monitor) {
    auto target = (*displays)->monitor_target(*a.monitor);
    if (!target) fail(target.error().chain());
    video.push_back(start_video(a, "monitor-" + std::to_string(*a.monitor),
                                {capture_layer::CaptureItem::Kind::Monitor, target->handle}, target->width,
                                target->height));
  }
  if (a.window) {
    auto extent = (*displays)->window_extent(*a.window);
    if (!extent || extent->width <= 0 || extent->height <= 0) fail("no such window");
    video.push_back(start_video(
        a, "window:" + std::to_string(*a.window), {capture_layer::CaptureItem::Kind::Window, *a.window},
        static_cast<std::uint32_t>(extent->width), static_cast<std::uint32_t>(extent->height)));
  }
  if (a.desktop_audio) {
    qz_recorder::audio::capture::AudioCaptureSettings settings;
    settings.root = a.root;
    settings.session_id = a.session_id;
    settings.source_id = "audio-desktop";
    settings.start_seq = next_seq(a, "audio-desktop");
    settings.kind = qz_recorder::audio::capture::AudioKind::Desktop;
    auto started = qz_recorder::audio::capture::start(std::move(settings));
    if (!started) fail("audio-desktop: " + started.error().chain());
    audio.emplace(std::move(*started));
  }

  std::cout << "recording" << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
  }
  // Each capture's pipeline finishes its open segment when the capture is dropped.
  for (auto& v : video)
    (void)v.stop();
  video.clear();
  if (audio) qz_recorder::audio::capture::stop(*audio);
  if (!pipeline::wait_for_detached_work(std::chrono::seconds(10))) fail("finalisation did not end");
  std::cout << "stopped" << std::endl;
  return 0;
}
