// The capture loop over a scripted endpoint: the device's side is played by a fake, everything
// else (transforms, writer, index, threads) is real.
#include "qz_recorder/audio/capture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <numbers>
#include <thread>

#include "audio_support.hpp"
#include "velto_log/log.hpp"
#include "velto_testing/temp_dir.hpp"

using namespace qz_recorder::audio;
using namespace qz_recorder::audio::capture;
using qz_recorder::pipeline::PipelineEvent;
using qz_recorder::pipeline::PipelineEventReceiver;
using qz_recorder::pipeline::PipelineEventSender;
using velto_log::Level;
namespace fs = std::filesystem;

namespace {

constexpr const char* kSession = "5d0c8f3e-2b7a-4c1e-8f90-6a5b4c3d2e1f";

// One answer of the endpoint to next_packet_size (and, for a packet, get_buffer).
struct Step {
  enum Kind { Packet, Empty, Fail, Lost } kind = Empty;
  std::uint32_t frames = 0;
};

// What the test and the capture thread share: the script, the fake's calls.
struct Script {
  std::mutex mu;
  std::deque<Step> steps;  // when empty: nothing waiting
  int stops = 0;
  double phase = 0;  // of the tone the packets carry
};

// A device in a given mix format whose packets carry a sine of 1 kHz at half scale.
class FakeClient final : public CaptureClient {
 public:
  FakeClient(std::shared_ptr<Script> script, MixFormat format)
      : script_(std::move(script)), format_(format) {}
  MixFormat mix_format() const override { return format_; }
  velto_base::Status initialize(std::chrono::milliseconds) override { return {}; }
  velto_base::Status start() override { return {}; }
  velto_base::Result<std::uint32_t> next_packet_size() override {
    std::lock_guard lock(script_->mu);
    if (script_->steps.empty()) return 0u;
    Step s = script_->steps.front();
    switch (s.kind) {
      case Step::Packet:
        return s.frames;
      case Step::Empty:
        script_->steps.pop_front();
        return 0u;
      case Step::Fail:
        script_->steps.pop_front();
        return velto_base::fail(velto_base::Error("device busy", 5, velto_base::ErrorDomain::Hresult));
      case Step::Lost:
        script_->steps.pop_front();
        return velto_base::fail(
            velto_base::Error("device unplugged", kDeviceInvalidated, velto_base::ErrorDomain::Hresult));
    }
    return 0u;
  }
  velto_base::Result<Packet> get_buffer() override {
    std::lock_guard lock(script_->mu);
    const Step s = script_->steps.front();
    const std::size_t n = std::size_t{s.frames} * format_.channels;
    bytes_.assign(n * (format_.bits / 8), 0);
    for (std::uint32_t i = 0; i < s.frames; ++i) {
      const double v = 0.5 * std::sin(script_->phase);
      script_->phase += 2 * std::numbers::pi * 1000 / format_.rate;
      for (std::uint16_t ch = 0; ch < format_.channels; ++ch) {
        const std::size_t k = std::size_t{i} * format_.channels + ch;
        if (format_.bits == 16) {
          const auto x = static_cast<std::int16_t>(std::lrint(v * 32767));
          std::memcpy(&bytes_[k * 2], &x, 2);
        } else {
          const auto x = static_cast<float>(v);
          std::memcpy(&bytes_[k * 4], &x, 4);
        }
      }
    }
    return Packet{.data = bytes_.data(), .frames = s.frames, .silent = false};
  }
  velto_base::Status release_buffer(std::uint32_t) override {
    std::lock_guard lock(script_->mu);
    script_->steps.pop_front();
    return {};
  }
  void stop() override {
    std::lock_guard lock(script_->mu);
    ++script_->stops;
  }

 private:
  std::shared_ptr<Script> script_;
  MixFormat format_;
  std::vector<std::uint8_t> bytes_;
};

constexpr MixFormat kFloatStereo48k{.tag = kFormatFloat, .channels = 2, .rate = 48'000, .bits = 32};

struct Track {
  velto_testing::TempDir dir;
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::pair<PipelineEventSender, PipelineEventReceiver> channel =
      qz_recorder::pipeline::pipeline_event_channel();
  MixFormat format = kFloatStereo48k;
  AudioKind kind = AudioKind::Mic;
  std::function<velto_base::Result<std::uint64_t>(const fs::path&)> free_bytes =
      [](const fs::path&) -> velto_base::Result<std::uint64_t> { return std::uint64_t{1} << 40; };

  AudioCaptureSettings settings() {
    return AudioCaptureSettings{.status_sender = channel.first,
                                .root = dir.path(),
                                .session_id = kSession,
                                .source_id = kind == AudioKind::Mic ? "audio-mic" : "audio-desktop",
                                .mic_device_id = std::nullopt,
                                .start_seq = 0,
                                .min_free_bytes = 1000,
                                .kind = kind};
  }
  CaptureEnv env() {
    return CaptureEnv{
        .open_client = [script = script, format = format](AudioKind, const std::optional<std::string>&)
            -> velto_base::Result<std::unique_ptr<CaptureClient>> {
          return std::unique_ptr<CaptureClient>(new FakeClient(script, format));
        },
        .free_bytes = free_bytes,
        .init_timeout = std::chrono::seconds(10)};
  }
  AudioCaptureHandle start() {
    auto h = capture::start(settings(), env());
    if (!h) throw std::runtime_error(h.error().chain());
    return std::move(*h);
  }
  void push(std::initializer_list<Step> steps) {
    std::lock_guard lock(script->mu);
    script->steps.insert(script->steps.end(), steps);
  }
  bool drained() {
    std::lock_guard lock(script->mu);
    return script->steps.empty();
  }
  // Waits until the fake has handed out every step, then one more cycle.
  void wait_drained() {
    for (int i = 0; i < 500 && !drained(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  fs::path source_dir() { return dir.path() / "sessions" / kSession / settings().source_id; }
  std::vector<PipelineEvent> events() {
    std::vector<PipelineEvent> out;
    while (auto e = channel.second.try_recv())
      out.push_back(std::move(*e));
    return out;
  }
};

std::vector<std::string> warnings_with(const velto_log::testing::Capture& cap, std::string_view text) {
  std::vector<std::string> out;
  for (const std::string& m : cap.messages(Level::Warn))
    if (m.find(text) != std::string::npos) out.push_back(m);
  return out;
}

CaptureState state_with_chain(const fs::path& root, std::uint32_t rate) {
  CaptureState s;
  s.device_rate = rate;
  s.resampler = std::move(*mft::Transform::new_resampler(rate));
  s.encoder = std::move(*mft::Transform::new_aac_encoder());
  s.writer.emplace(std::move(
      *writer::AudioSegmentWriter::open(root, kSession, "audio-desktop", 0, velto_time::Instant::now())));
  s.started = std::chrono::steady_clock::time_point(std::chrono::seconds(100));
  return s;
}

}  // namespace

TEST(MixFormat, OnlySixteenBitPcmAndFloatAreTaken) {
  struct Case {
    MixFormat format;
    std::optional<bool> pcm16;
    const char* error;
  } cases[] = {
      {{kFormatPcm, 2, 48'000, 16}, true, ""},
      {{kFormatFloat, 8, 44'100, 32}, false, ""},
      {{kFormatPcm, 2, 48'000, 24}, std::nullopt, "unsupported mix format (tag 1, 24-bit)"},
      {{kFormatPcm, 1, 8'000, 8}, std::nullopt, "unsupported mix format (tag 1, 8-bit)"},
      {{kFormatFloat, 2, 48'000, 64}, std::nullopt, "unsupported mix format (tag 3, 64-bit)"},
      {{0xFFFE, 2, 48'000, 32}, std::nullopt, "unsupported mix format (tag 65534, 32-bit)"},
  };
  for (const Case& c : cases) {
    auto r = pcm16_of(c.format);
    if (c.pcm16) {
      ASSERT_TRUE(r) << r.error().chain();
      EXPECT_EQ(*r, *c.pcm16);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().chain(), c.error);
    }
  }
}

TEST(SilenceFill, GapArithmetic) {
  using std::chrono::milliseconds;
  struct Case {
    std::chrono::nanoseconds elapsed;
    std::uint32_t rate;
    std::uint64_t frames;
    std::uint64_t gap;
  } cases[] = {
      {milliseconds(1000), 48'000, 0, 48'000},
      {milliseconds(99), 48'000, 0, 0},  // 4,752 frames: under 100 ms behind
      {milliseconds(100), 48'000, 0, 4'800},
      {milliseconds(1000), 48'000, 43'200, 4'800},
      {milliseconds(1000), 48'000, 50'000, 0},  // ahead of the clock
      {milliseconds(-5), 48'000, 0, 0},
      {milliseconds(1000), 44'100, 0, 44'100},
      {milliseconds(1000), 5, 4, 1},  // a tenth of 5 is 0: any gap is filled
  };
  for (const Case& c : cases) {
    EXPECT_EQ(silence_gap(c.elapsed, c.rate, c.frames), c.gap) << c.elapsed.count() << " " << c.rate;
  }
}

TEST(SilenceFill, KeepsTheTrackWithinATenthOfASecond) {
  velto_testing::TempDir dir;
  CaptureState s = state_with_chain(dir.path(), 48'000);
  ASSERT_TRUE(fill_silence(s, s.started + std::chrono::seconds(1)));
  EXPECT_EQ(s.frames, 48'000u);
  EXPECT_EQ(s.resampler->sample_time(), 10'000'000);  // one second of input, whatever the chunks
  ASSERT_TRUE(fill_silence(s, s.started + std::chrono::milliseconds(1050)));
  EXPECT_EQ(s.frames, 48'000u);  // 50 ms behind: nothing yet
  ASSERT_TRUE(fill_silence(s, s.started + std::chrono::milliseconds(1100)));
  EXPECT_EQ(s.frames, 52'800u);
  ASSERT_TRUE(s.writer->finish());
}

TEST(ProcessSamples, EmptyInputTouchesNothing) {
  velto_testing::TempDir dir;
  CaptureState s = state_with_chain(dir.path(), 48'000);
  ASSERT_TRUE(process_samples(s, {}));
  EXPECT_EQ(s.resampler->sample_time(), 0);
  ASSERT_TRUE(s.writer->finish());
}

// Two errors, an empty drain, two more: still running. Three in a row end the track.
TEST(CaptureLoop, TransientErrorRule) {
  struct Case {
    const char* name;
    std::initializer_list<Step> steps;
    bool ends;
    std::vector<std::string> warnings;  // counts of the transient warnings, in order
  } cases[] = {
      {"two, empty, two",
       {{Step::Fail}, {Step::Fail}, {Step::Empty}, {Step::Fail}, {Step::Fail}},
       false,
       {"1/3", "2/3", "1/3", "2/3"}},
      {"three in a row", {{Step::Fail}, {Step::Fail}, {Step::Fail}}, true, {"1/3", "2/3"}},
      {"a packet between them does not reset the count",
       {{Step::Fail}, {Step::Fail}, {Step::Packet, 480}, {Step::Fail}},
       true,
       {"1/3", "2/3"}},
      {"a lost device ends it at once", {{Step::Lost}}, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    velto_log::testing::Capture cap;
    Track t;
    AudioCaptureHandle h = t.start();
    t.push(c.steps);
    t.wait_drained();
    capture::stop(h);

    const auto warned = warnings_with(cap, "audio: transient capture error");
    ASSERT_EQ(warned.size(), c.warnings.size());
    for (std::size_t i = 0; i < warned.size(); ++i) {
      EXPECT_EQ(warned[i], fmt::format("audio: transient capture error {}: GetNextPacketSize: device busy",
                                       c.warnings[i]));
    }
    const auto events = t.events();
    if (!c.ends) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    const auto* stopped = std::get_if<qz_recorder::pipeline::Stopped>(&events[0]);
    ASSERT_NE(stopped, nullptr);
    EXPECT_EQ(stopped->source_id, "audio-mic");
    EXPECT_TRUE(stopped->reason.starts_with("audio device lost: GetNextPacketSize: device "))
        << stopped->reason;
    EXPECT_TRUE(cap.contains(Level::Error, "audio capture audio-mic: " + stopped->reason));
    EXPECT_EQ(cap.messages(Level::Info, "qz_recorder::audio").back(), "audio: capture stopped");
  }
}

TEST(CaptureLoop, PacketsBecomeSegmentsOfTheTone) {
  struct Case {
    const char* name;
    MixFormat format;
  } cases[] = {
      {"44.1 kHz mono 16-bit", {kFormatPcm, 1, 44'100, 16}},
      {"48 kHz six-channel float", {kFormatFloat, 6, 48'000, 32}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Track t;
    t.format = c.format;
    AudioCaptureHandle h = t.start();
    // 1.5 s of sound in 10 ms packets, two at a time.
    const std::uint32_t per_packet = c.format.rate / 100;
    for (int i = 0; i < 75; ++i)
      t.push({{Step::Packet, per_packet}, {Step::Packet, per_packet}, {Step::Empty}});
    t.wait_drained();
    capture::stop(h);
    capture::stop(h);  // a second stop returns at once
    EXPECT_TRUE(t.events().empty());

    const auto segments = audio_support::read_index(t.source_dir() / "index.jsonl");
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].path, t.source_dir() / "seg_000000.m4a");
    // The drains at the end keep every sample: 1.5 s plus the encoder's priming, in whole frames.
    const auto span = velto_time::difference(segments[0].start_ts, segments[0].end_ts);
    EXPECT_GE(span, std::chrono::milliseconds(1500));
    EXPECT_LE(span, std::chrono::milliseconds(1500 + 64));
    const auto decoded = audio_support::decode_audio(segments[0].path);
    ASSERT_EQ(decoded.error, "");
    EXPECT_NEAR(audio_support::tone_amplitude(decoded.left, 1000), 0.5, 0.05);
  }
}

TEST(CaptureLoop, DesktopSilenceKeepsUpWithTheClock) {
  Track t;
  t.kind = AudioKind::Desktop;
  AudioCaptureHandle h = t.start();
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  capture::stop(h);
  const auto segments = audio_support::read_index(t.source_dir() / "index.jsonl");
  ASSERT_EQ(segments.size(), 1u);
  const auto span = velto_time::difference(segments[0].start_ts, segments[0].end_ts);
  EXPECT_GE(span, std::chrono::milliseconds(1000));
  EXPECT_LE(span, std::chrono::milliseconds(1400));
}

// Silence that cannot be written ends the track at once, and says so rather than blaming the
// device: here the folder of the next segment is gone when the first one (10 s) is full.
TEST(CaptureLoop, DesktopSilenceThatCannotBeWrittenEndsTheTrackWithItsOwnReason) {
  velto_log::testing::Capture cap;
  Track t;
  t.kind = AudioKind::Desktop;
  AudioCaptureHandle h = t.start();
  fs::rename(t.source_dir(), t.dir.path() / "moved-away");
  velto_testing::write_file(t.source_dir(), "not a folder");
  const auto event = t.channel.second.recv_for(std::chrono::seconds(30));
  capture::stop(h);
  ASSERT_TRUE(event.has_value());
  const auto* stopped = std::get_if<qz_recorder::pipeline::Stopped>(&*event);
  ASSERT_NE(stopped, nullptr);
  EXPECT_EQ(stopped->source_id, "audio-desktop");
  EXPECT_TRUE(stopped->reason.starts_with("silence insertion failed: ")) << stopped->reason;
  EXPECT_TRUE(cap.contains(Level::Error, "audio capture audio-desktop: " + stopped->reason));
}

TEST(CaptureLoop, DiskChecks) {
  // Free space as seen by successive checks (one a second); the minimum is 1,000 bytes.
  struct Case {
    const char* name;
    std::vector<std::uint64_t> free;
    std::vector<PipelineEvent> events;
    bool stops_itself;
  } cases[] = {
      {"exactly the minimum stops", {1000}, {qz_recorder::pipeline::DiskFull{"audio-mic", 1000}}, true},
      {"ten times the minimum warns once",
       {10'000, 9'000},
       {qz_recorder::pipeline::DiskLow{"audio-mic", 10'000}},
       false},
      {"the warning is armed again above the threshold",
       {10'000, 10'001, 5'000},
       {qz_recorder::pipeline::DiskLow{"audio-mic", 10'000},
        qz_recorder::pipeline::DiskLow{"audio-mic", 5'000}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    velto_log::testing::Capture cap;
    Track t;
    auto answers = std::make_shared<std::deque<std::uint64_t>>(c.free.begin(), c.free.end());
    auto asked = std::make_shared<std::atomic<int>>(0);
    auto mu = std::make_shared<std::mutex>();
    t.free_bytes = [answers, asked, mu](const fs::path&) -> velto_base::Result<std::uint64_t> {
      std::lock_guard lock(*mu);
      ++*asked;
      if (answers->empty()) return velto_base::fail("statvfs: gone");  // ignored
      const std::uint64_t v = answers->front();
      answers->pop_front();
      return v;
    };
    AudioCaptureHandle h = t.start();
    for (int i = 0; i < 500 && *asked < static_cast<int>(c.free.size()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (c.stops_itself) {
      // The track finished on its own: stop finds it ended.
      EXPECT_TRUE(cap.contains(Level::Warn, "audio: low disk space, stopping capture cleanly"));
    }
    capture::stop(h);
    EXPECT_EQ(t.events(), c.events);
  }
}

TEST(CaptureStart, InitErrorsPassThrough) {
  struct Case {
    const char* name;
    OpenClient open;
    MixFormat format;
    const char* error;
  } cases[] = {
      {"endpoint",
       [](AudioKind,
          const std::optional<std::string>&) -> velto_base::Result<std::unique_ptr<CaptureClient>> {
         return velto_base::fail("selected microphone is not available");
       },
       kFloatStereo48k, "selected microphone is not available"},
      {"mix format", nullptr, {kFormatPcm, 2, 48'000, 24}, "unsupported mix format (tag 1, 24-bit)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    velto_log::testing::Capture cap;
    Track t;
    t.format = c.format;
    CaptureEnv env = t.env();
    if (c.open) env.open_client = c.open;
    auto h = capture::start(t.settings(), env);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().chain(), c.error);
    EXPECT_TRUE(cap.events().empty());  // nothing logged
    EXPECT_TRUE(t.events().empty());    // no status
  }
}

TEST(CaptureStart, TimedOutStartLeavesALateThreadThatFinishesAtOnce) {
  velto_log::testing::Capture cap;
  Track t;
  CaptureEnv env = t.env();
  env.init_timeout = std::chrono::milliseconds(100);
  OpenClient real_open = env.open_client;
  env.open_client = [real_open](AudioKind k, const std::optional<std::string>& id) {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    return real_open(k, id);
  };
  t.push({{Step::Packet, 480}});  // would be recorded if the late thread ran a cycle
  auto h = capture::start(t.settings(), env);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().chain(), "audio capture init timed out");

  for (int i = 0; i < 300 && !cap.contains(Level::Info, "audio: capture stopped"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(cap.contains(Level::Info, "audio: capture started"));
  ASSERT_TRUE(cap.contains(Level::Info, "audio: capture stopped"));
  EXPECT_FALSE(t.drained());  // no cycle took the packet
  EXPECT_EQ(fs::file_size(t.source_dir() / "index.jsonl"), 0u);
  EXPECT_FALSE(fs::exists(t.source_dir() / "seg_000000.m4a"));
  std::lock_guard lock(t.script->mu);
  EXPECT_EQ(t.script->stops, 1);
}
