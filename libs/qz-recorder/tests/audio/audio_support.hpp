#pragma once

// Helpers of the audio tests: tones, an independent decoder (libavformat + libavcodec) and a
// single-frequency detector to check what lands in the files, child processes (paplay, pactl),
// and the PulseAudio test server.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "qz_core/footage/segment.hpp"

namespace audio_support {

// Interleaved 16-bit stereo: a sine of `hz` at `amplitude` (of full scale) on both channels.
std::vector<std::int16_t> stereo_tone(double hz, double seconds, double amplitude,
                                      std::uint32_t rate = 48000);
// The same as little-endian bytes.
std::vector<std::uint8_t> as_bytes(const std::vector<std::int16_t>& samples);
std::vector<std::int16_t> from_bytes(const std::vector<std::uint8_t>& bytes);

// The left channel of interleaved stereo, as floats in [-1, 1].
std::vector<float> left_channel(const std::vector<std::int16_t>& stereo);

// The amplitude (of full scale) of the `hz` component of `x`, by a Goertzel filter over the whole
// signal: about A for a sine of amplitude A, near 0 for a frequency that is not there.
double tone_amplitude(const std::vector<float>& x, double hz, std::uint32_t rate = 48000);
// The strongest amplitude of the tone over any half second of x. A sound server starved of CPU
// leaves gaps that the capture fills with silence; this tells "heard" apart from "missing" anyway.
double peak_tone_amplitude(const std::vector<float>& x, double hz, std::uint32_t rate = 48000);

// What libavformat and libavcodec make of the first audio stream of a file.
struct Decoded {
  std::string error;  // empty on success
  std::string codec;
  std::string profile;  // "LC" for AAC LC
  int sample_rate = 0;
  int channels = 0;
  std::int64_t packets = 0;
  std::vector<float> left;  // decoded samples of the first channel
};
Decoded decode_audio(const std::filesystem::path& path);

// The segments of an index.jsonl (throws when it cannot be read).
std::vector<qz_core::footage::Segment> read_index(const std::filesystem::path& index_path);

// ---- Processes ----

// A started child process, killed (SIGTERM) and reaped when dropped.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Waits for the child to end; its exit status, or -1.
  int wait();

 private:
  pid_t pid_ = -1;
};

// Runs a command to its end; its standard output (throws when it fails).
std::string run(const std::vector<std::string>& argv);

// A 16-bit stereo WAV of a sine made with sox.
void write_tone_wav(const std::filesystem::path& path, double hz, double seconds, double volume,
                    int channels = 2);

// ---- The PulseAudio test server ----

// Why the PulseAudio tests cannot run, or none when a server answers.
std::optional<std::string> pulse_missing();
// True when the run promises the test services (VELTO_TEST_SERVICES=1).
bool services_promised();

// Tests of one run share one server. The default sink may be changed only under the exclusive
// lock; a desktop capture opens (and so resolves the default) under the shared one.
class DefaultSinkLock {
 public:
  explicit DefaultSinkLock(bool exclusive);
  ~DefaultSinkLock();
  DefaultSinkLock(const DefaultSinkLock&) = delete;
  DefaultSinkLock& operator=(const DefaultSinkLock&) = delete;

 private:
  int fd_ = -1;
};

// A test that plays a tone into the shared sinks and measures it holds the stage for its whole run:
// two tones of one pitch from tests running side by side would add up or cancel out.
class SoundStage {
 public:
  SoundStage();
  ~SoundStage();
  SoundStage(const SoundStage&) = delete;
  SoundStage& operator=(const SoundStage&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace audio_support

// Skips a test that needs PulseAudio when no server answers, unless the run promised one.
#define REQUIRE_PULSEAUDIO()                                              \
  do {                                                                    \
    if (auto why_ = ::audio_support::pulse_missing()) {                   \
      if (::audio_support::services_promised()) FAIL() << *why_;          \
      GTEST_SKIP() << *why_ << " (run under scripts/with-test-services)"; \
    }                                                                     \
  } while (0)
