// The mixdown as the clip jobs use it: registered in their slot, then a trade recorded with the
// desktop mix and the microphone gets one clip whose sound carries both.
#include <gtest/gtest.h>

#include <thread>

#include "audio_support.hpp"
#include "qz_core/notify.hpp"
#include "qz_core/orchestrator/mixdown.hpp"
#include "qz_core/orchestrator/orchestrator.hpp"
#include "qz_core/store/store.hpp"
#include "qz_recorder/audio/capture.hpp"
#include "qz_recorder/audio/mixdown.hpp"
#include "qz_recorder/index_writer.hpp"
#include "velto_isobmff_testing/fixtures.hpp"
#include "velto_testing/temp_dir.hpp"

using namespace qz_recorder::audio;
using audio_support::Child;
namespace fs = std::filesystem;
namespace orchestrator = qz_core::orchestrator;

namespace {

constexpr const char* kClipSession = "7a6b5c4d-3e2f-4a1b-9c8d-7e6f5a4b3c2d";

// Video footage of one monitor: 4-second segments covering [from, to), indexed as the recorder does.
fs::path write_video(const fs::path& root, velto_time::Instant from, velto_time::Instant to) {
  const fs::path dir = root / "sessions" / kClipSession / "monitor-1";
  fs::create_directories(dir);
  const auto stream = velto_isobmff_testing::encode_h264({.fps = 1, .frames = 4});
  auto index = qz_recorder::pipeline::open_index_writer(dir / "index.jsonl");
  if (!index) throw std::runtime_error(index.error().chain());
  std::uint64_t seq = 0;
  for (velto_time::Instant t = from; t < to; t = t.plus(std::chrono::seconds(4)), ++seq) {
    const fs::path seg = dir / fmt::format("seg_{:06}.mp4", seq);
    velto_isobmff_testing::write_h264_segment(seg, stream, 90'000, 1);
    auto ok = qz_recorder::pipeline::append_index_line(
        *index, qz_core::footage::Segment{
                    .seq = seq, .path = seg, .start_ts = t, .end_ts = t.plus(std::chrono::seconds(4))});
    if (!ok) throw std::runtime_error(ok.error().chain());
  }
  return dir / "index.jsonl";
}

capture::AudioCaptureHandle record(const fs::path& root, capture::AudioKind kind) {
  capture::AudioCaptureSettings settings;
  settings.root = root;
  settings.session_id = kClipSession;
  settings.source_id = kind == capture::AudioKind::Desktop ? "audio-desktop" : "audio-mic";
  settings.kind = kind;
  auto h = capture::start(std::move(settings));
  if (!h) throw std::runtime_error(h.error().chain());
  return std::move(*h);
}

}  // namespace

TEST(ClipSound, RegisteredMixdownBakesBothTracksIntoTheClip) {
  REQUIRE_PULSEAUDIO();
  const audio_support::SoundStage stage;
  mixdown::register_mixdown();
  ASSERT_NE(orchestrator::registered_mixdown(), nullptr);

  velto_testing::TempDir dir;
  const fs::path root = dir / "footage";
  audio_support::write_tone_wav(dir / "a440.wav", 440, 30, 0.4);
  audio_support::write_tone_wav(dir / "a1000.wav", 1000, 30, 0.4, 1);
  Child desktop_tone({"paplay", "--device=velto_sink", (dir / "a440.wav").string()});
  Child mic_tone({"paplay", "--device=mic_feed", (dir / "a1000.wav").string()});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  const velto_time::Instant began = velto_time::Instant::now();
  {
    std::optional<capture::AudioCaptureHandle> desktop, mic;
    {
      audio_support::DefaultSinkLock shared(false);
      desktop.emplace(record(root, capture::AudioKind::Desktop));
      mic.emplace(record(root, capture::AudioKind::Mic));
    }
    std::this_thread::sleep_for(std::chrono::seconds(8));
    capture::stop(*desktop);
    capture::stop(*mic);
  }
  const fs::path video_index =
      write_video(root, began.minus(std::chrono::seconds(4)), began.plus(std::chrono::seconds(16)));

  auto store = qz_core::store::open(dir / "app.db");
  ASSERT_TRUE(store) << store.error().chain();
  qz_core::Trade trade;
  trade.id = "trade-1";
  trade.instrument = "NQ";
  trade.account = "SIM-1";
  trade.entry_ts = began.plus(std::chrono::seconds(2));
  trade.exit_ts = began.plus(std::chrono::seconds(6));
  trade.size_peak = 1;
  trade.entry_avg_price = 20'000;
  const fs::path sessions = root / "sessions" / kClipSession;
  orchestrator::SnapshotView view({{"monitor-1", video_index},
                                   {"audio-desktop", sessions / "audio-desktop" / "index.jsonl"},
                                   {"audio-mic", sessions / "audio-mic" / "index.jsonl"}});
  auto rows =
      orchestrator::process_trade(trade, view, orchestrator::ClipTiming{0, 0, 600, 4}, dir / "clips", *store);
  ASSERT_TRUE(rows) << rows.error().chain();

  const qz_core::ClipRow* video = nullptr;
  for (const qz_core::ClipRow& r : *rows)
    if (r.source_id == "monitor-1") video = &r;
  ASSERT_NE(video, nullptr);
  const auto probed = velto_isobmff_testing::probe(video->path);
  ASSERT_EQ(probed.error, "");
  ASSERT_EQ(probed.streams.size(), 2u);
  EXPECT_EQ(probed.streams[0].codec, "h264");
  EXPECT_EQ(probed.streams[1].codec, "aac");

  const auto sound = audio_support::decode_audio(video->path);
  ASSERT_EQ(sound.error, "");
  EXPECT_GT(sound.left.size(), 48'000u * 4);
  EXPECT_GT(audio_support::peak_tone_amplitude(sound.left, 440), 0.2);
  EXPECT_GT(audio_support::peak_tone_amplitude(sound.left, 1000), 0.2);
}
