// On the private Wayland desktop of `scripts/with-test-services --wayland` the sound server is
// PipeWire, spoken to through pipewire-pulse: the same capture records the desktop mix and the
// microphone, each with its own tone, at the same time.
#include <gtest/gtest.h>

#include <thread>

#include "audio_support.hpp"
#include "qz_recorder/audio/capture.hpp"
#include "velto_testing/temp_dir.hpp"
#include "velto_testing/wayland_desktop.hpp"

using namespace qz_recorder::audio::capture;
using audio_support::Child;
namespace fs = std::filesystem;

namespace {

constexpr const char* kPipeWireSession = "6b0d8c2e-41f7-4c3a-9e25-7d1a0f3b5c64";

TEST(WaylandSound, DesktopMixAndMicrophoneThroughPipeWire) {
  VELTO_REQUIRE_WAYLAND_DESKTOP();
  ASSERT_NE(audio_support::run({"pactl", "info"}).find("on PipeWire"), std::string::npos)
      << "the sound server is not pipewire-pulse";
  const audio_support::SoundStage stage;
  velto_testing::TempDir dir;
  audio_support::write_tone_wav(dir.path() / "a440.wav", 440, 20, 0.5);
  audio_support::write_tone_wav(dir.path() / "a1000.wav", 1000, 20, 0.5, 1);
  Child desktop({"paplay", "--device=velto_sink", (dir.path() / "a440.wav").string()});
  Child mic({"paplay", "--device=mic_feed", (dir.path() / "a1000.wav").string()});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  auto channel = qz_recorder::pipeline::pipeline_event_channel();
  // No floor: the low-space warning starts at ten times it (2 GiB by default), which
  // a test machine's disk may well be under; the disk checks have tests of their own.
  auto settings = [&](AudioKind kind) {
    return AudioCaptureSettings{.status_sender = channel.first,
                                .root = dir.path(),
                                .session_id = kPipeWireSession,
                                .source_id = kind == AudioKind::Desktop ? "audio-desktop" : "audio-mic",
                                .mic_device_id = std::nullopt,
                                .start_seq = 0,
                                .min_free_bytes = 0,
                                .kind = kind};
  };
  auto desktop_capture = start(settings(AudioKind::Desktop));
  ASSERT_TRUE(desktop_capture) << desktop_capture.error().chain();
  auto mic_capture = start(settings(AudioKind::Mic));
  ASSERT_TRUE(mic_capture) << mic_capture.error().chain();
  std::this_thread::sleep_for(std::chrono::seconds(4));
  stop(*desktop_capture);
  stop(*mic_capture);
  EXPECT_FALSE(channel.second.try_recv());

  struct Want {
    const char* source;
    int tone, other;
  } wants[] = {{"audio-desktop", 440, 1000}, {"audio-mic", 1000, 440}};
  for (const Want& w : wants) {
    SCOPED_TRACE(w.source);
    const auto segments =
        audio_support::read_index(dir.path() / "sessions" / kPipeWireSession / w.source / "index.jsonl");
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_GT(velto_time::difference(segments[0].start_ts, segments[0].end_ts),
              std::chrono::milliseconds(3500));
    const auto d = audio_support::decode_audio(segments[0].path);
    ASSERT_EQ(d.error, "");
    EXPECT_EQ(d.sample_rate, 48'000);
    EXPECT_EQ(d.channels, 2);
    EXPECT_GT(audio_support::peak_tone_amplitude(d.left, w.tone), 0.3);
    EXPECT_LT(audio_support::tone_amplitude(d.left, w.other), 0.02);
  }
}

}  // namespace
