// Against a real PulseAudio server (scripts/with-test-services): a null sink "velto_sink" as the
// default output and a virtual source "velto_mic", fed through the sink "mic_feed", as the default
// microphone. Known tones go in with paplay; what lands in the segments is decoded by libavcodec.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "audio_support.hpp"
#include "qz_recorder/audio/capture.hpp"
#include "qz_recorder/audio/devices.hpp"
#include "velto_testing/temp_dir.hpp"

using namespace qz_recorder::audio::capture;
using audio_support::Child;
using audio_support::DefaultSinkLock;
using audio_support::run;
using qz_recorder::pipeline::PipelineEventReceiver;
using qz_recorder::pipeline::PipelineEventSender;
namespace fs = std::filesystem;

namespace {

constexpr const char* kPulseSession = "3f1e2d4c-5b6a-4978-8a9b-0c1d2e3f4a5b";

std::string unique_name(std::string_view stem) {
  return fmt::format("{}_{}", stem, ::getpid());
}

// A module loaded for one test, unloaded when dropped.
class Module {
 public:
  explicit Module(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"pactl", "load-module"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out = run(argv);
    out.erase(std::remove(out.begin(), out.end(), '\n'), out.end());
    index_ = out;
  }
  ~Module() { unload(); }
  void unload() {
    if (index_.empty()) return;
    try {
      run({"pactl", "unload-module", index_});
    } catch (...) {
    }
    index_.clear();
  }

 private:
  std::string index_;
};

struct Recording {
  velto_testing::TempDir dir;
  std::pair<PipelineEventSender, PipelineEventReceiver> channel =
      qz_recorder::pipeline::pipeline_event_channel();

  AudioCaptureSettings settings(AudioKind kind, std::optional<std::string> mic = std::nullopt) {
    // No floor: the low-space warning starts at ten times it (2 GiB by default), which
    // a test machine's disk may well be under; the disk checks have tests of their own.
    return AudioCaptureSettings{.status_sender = channel.first,
                                .root = dir.path(),
                                .session_id = kPulseSession,
                                .source_id = kind == AudioKind::Desktop ? "audio-desktop" : "audio-mic",
                                .mic_device_id = std::move(mic),
                                .start_seq = 0,
                                .min_free_bytes = 0,
                                .kind = kind};
  }
  fs::path index(std::string_view source) const {
    return dir.path() / "sessions" / kPulseSession / source / "index.jsonl";
  }
};

AudioCaptureHandle started(velto_base::Result<AudioCaptureHandle> h) {
  if (!h) throw std::runtime_error("start: " + h.error().chain());
  return std::move(*h);
}

}  // namespace

TEST(PulseDevices, MicrophonesAreSourcesThatAreNoMonitors) {
  REQUIRE_PULSEAUDIO();
  auto list = list_input_devices();
  ASSERT_TRUE(list) << list.error().chain();
  bool found = false;
  for (const AudioInputDevice& d : *list) {
    EXPECT_FALSE(d.id.ends_with(".monitor")) << d.id;
    EXPECT_FALSE(d.name.empty());
    found = found || d.id == "velto_mic";
  }
  EXPECT_TRUE(found);

  struct Case {
    std::optional<std::string> id;
    bool available;
  } cases[] = {
      {"velto_mic", true},
      {"velto_sink.monitor", false},
      {"velto_no_such_mic", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(device_available(c.id), c.available) << c.id.value_or("(none)");
  }
  DefaultSinkLock shared(false);
  EXPECT_TRUE(device_available(std::nullopt));  // velto_mic is the default source
}

TEST(PulseDevices, DefaultOutputAndMicrophoneFollowTheServer) {
  REQUIRE_PULSEAUDIO();
  DefaultSinkLock exclusive(true);
  EXPECT_EQ(default_device_id(), "velto_sink");
  const std::string other = unique_name("velto_other");
  {
    Module sink({"module-null-sink", "sink_name=" + other});
    run({"pactl", "set-default-sink", other});
    EXPECT_EQ(default_device_id(), other);
    run({"pactl", "set-default-sink", "velto_sink"});
  }
  EXPECT_EQ(default_device_id(), "velto_sink");

  // A monitor as the default source is no microphone: the desktop mix must never be recorded as one.
  run({"pactl", "set-default-source", "velto_sink.monitor"});
  Recording rec;
  auto h = start(rec.settings(AudioKind::Mic));
  const bool available = device_available(std::nullopt);
  run({"pactl", "set-default-source", "velto_mic"});
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().chain(), "no default microphone available");
  EXPECT_FALSE(available);
}

TEST(PulseCapture, DesktopRecordsTheToneInContiguousSegments) {
  REQUIRE_PULSEAUDIO();
  const audio_support::SoundStage stage;
  Recording rec;
  const fs::path wav = rec.dir / "a440.wav";
  audio_support::write_tone_wav(wav, 440, 40, 0.5);
  Child player({"paplay", "--device=velto_sink", wav.string()});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  AudioCaptureHandle h = [&] {
    DefaultSinkLock shared(false);
    return started(start(rec.settings(AudioKind::Desktop)));
  }();
  std::this_thread::sleep_for(std::chrono::seconds(25));
  stop(h);
  EXPECT_FALSE(rec.channel.second.try_recv());

  const auto segments = audio_support::read_index(rec.index("audio-desktop"));
  ASSERT_EQ(segments.size(), 3u);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    SCOPED_TRACE(segments[i].path.string());
    EXPECT_EQ(segments[i].seq, i);
    if (i > 0) {
      EXPECT_EQ(segments[i].start_ts, segments[i - 1].end_ts);
    }
    const auto d = audio_support::decode_audio(segments[i].path);
    ASSERT_EQ(d.error, "");
    EXPECT_EQ(d.codec, "aac");
    EXPECT_EQ(d.profile, "LC");
    EXPECT_EQ(d.sample_rate, 48'000);
    EXPECT_EQ(d.channels, 2);
    if (i < 2) {
      EXPECT_EQ(d.packets, 469);
      EXPECT_EQ(velto_time::difference(segments[i].start_ts, segments[i].end_ts),
                std::chrono::microseconds(10'005'333));
    }
    EXPECT_GT(audio_support::peak_tone_amplitude(d.left, 440), 0.3);
    EXPECT_LT(audio_support::tone_amplitude(d.left, 1000), 0.02);
  }
  // 25 s of sound, give or take the start and the last frames.
  const auto total = velto_time::difference(segments.front().start_ts, segments.back().end_ts);
  EXPECT_GT(total, std::chrono::milliseconds(24'500));
  EXPECT_LT(total, std::chrono::milliseconds(25'500));
}

TEST(PulseCapture, MicrophoneRecordsItsTone) {
  REQUIRE_PULSEAUDIO();
  const audio_support::SoundStage stage;
  Recording rec;
  const fs::path wav = rec.dir / "a1000.wav";
  audio_support::write_tone_wav(wav, 1000, 20, 0.5, 1);
  Child player({"paplay", "--device=mic_feed", wav.string()});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  AudioCaptureHandle h = [&] {
    DefaultSinkLock shared(false);  // the default source, too, is changed only under the lock
    // An empty id is no selection: the default microphone.
    return started(start(rec.settings(AudioKind::Mic, "")));
  }();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  stop(h);

  const auto segments = audio_support::read_index(rec.index("audio-mic"));
  ASSERT_EQ(segments.size(), 1u);
  const auto d = audio_support::decode_audio(segments[0].path);
  ASSERT_EQ(d.error, "");
  EXPECT_EQ(d.channels, 2);  // the mono source on both sides
  EXPECT_GT(audio_support::peak_tone_amplitude(d.left, 1000), 0.3);
  EXPECT_LT(audio_support::tone_amplitude(d.left, 440), 0.02);
}

TEST(PulseCapture, UnknownOrMonitorMicrophoneIsNotAvailable) {
  REQUIRE_PULSEAUDIO();
  for (const char* id : {"velto_no_such_mic", "velto_sink.monitor"}) {
    Recording rec;
    auto h = start(rec.settings(AudioKind::Mic, id));
    ASSERT_FALSE(h) << id;
    EXPECT_EQ(h.error().chain(), "selected microphone is not available");
    EXPECT_FALSE(fs::exists(rec.index("audio-mic")));
  }
}

TEST(PulseCapture, UnloadedSinkEndsTheTrackAndKeepsItsLastSegment) {
  REQUIRE_PULSEAUDIO();
  Recording rec;
  const std::string sink = unique_name("velto_gone");
  Module module({"module-null-sink", "sink_name=" + sink});
  AudioCaptureHandle h = [&] {
    DefaultSinkLock exclusive(true);
    run({"pactl", "set-default-sink", sink});
    auto r = start(rec.settings(AudioKind::Desktop));
    run({"pactl", "set-default-sink", "velto_sink"});
    return started(std::move(r));
  }();
  // Nothing plays: the monitor still delivers its silence.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  const auto unloaded = std::chrono::steady_clock::now();
  module.unload();
  auto event = rec.channel.second.recv_for(std::chrono::seconds(5));
  const auto took = std::chrono::steady_clock::now() - unloaded;
  ASSERT_TRUE(event);
  const auto* stopped = std::get_if<qz_recorder::pipeline::Stopped>(&*event);
  ASSERT_NE(stopped, nullptr);
  EXPECT_EQ(stopped->source_id, "audio-desktop");
  EXPECT_TRUE(stopped->reason.starts_with("audio device lost: ")) << stopped->reason;
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  stop(h);

  const auto segments = audio_support::read_index(rec.index("audio-desktop"));
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_GT(velto_time::difference(segments[0].start_ts, segments[0].end_ts), std::chrono::seconds(2));
  const auto d = audio_support::decode_audio(segments[0].path);
  EXPECT_EQ(d.error, "");
  EXPECT_LT(audio_support::tone_amplitude(d.left, 440), 0.02);
}
