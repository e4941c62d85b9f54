#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qz_recorder/audio/mft.hpp"
#include "qz_recorder/audio/writer.hpp"
#include "qz_recorder/disk.hpp"
#include "qz_recorder/pipeline/status.hpp"
#include "velto_base/error.hpp"
#include "velto_base/thread.hpp"

// One audio track of a recording session on a thread of its own: every 10 ms it drains the
// device's packets, turns them into 16-bit stereo, resamples to 48 kHz, encodes AAC and writes the
// M4A segments; it checks the disk, rides out short device trouble, ends on device loss and says
// why it ended on the pipeline-status channel.
namespace qz_recorder::audio::capture {

enum class AudioKind : std::uint8_t {
  Desktop,  // "audio-desktop": what the default output plays
  Mic,      // "audio-mic": the selected microphone, else the default one
};
// "Desktop", "Mic".
std::string_view kind_name(AudioKind kind);

// ---- The platform's capture endpoint ------------------------------------------------------

// The error code of a device that is gone for good (unplugged, unloaded, server gone): the track
// ends at once instead of counting the error as transient. It is the Windows audio client's
// HRESULT, so the Linux backend marks its lost devices with the same code and domain.
inline constexpr int kDeviceInvalidated = static_cast<int>(0x88890004u);
inline bool is_device_lost(const velto_base::Error& error) {
  return error.domain() == velto_base::ErrorDomain::Hresult && error.code() == kDeviceInvalidated;
}

// Format tags of the mix format.
inline constexpr std::uint16_t kFormatPcm = 1;
inline constexpr std::uint16_t kFormatFloat = 3;

struct MixFormat {
  std::uint16_t tag = 0;
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;  // frames per second
  std::uint16_t bits = 0;  // per sample
};

// The packet at the head of the capture buffer: `frames` frames of interleaved samples in the mix
// format, or silence when `data` is null or `silent` is set.
struct Packet {
  const std::uint8_t* data = nullptr;
  std::uint32_t frames = 0;
  bool silent = false;
};

// One open capture endpoint, owned by its track's thread. Errors of a lost device carry
// kDeviceInvalidated as their code, in the Hresult domain.
class CaptureClient {
 public:
  virtual ~CaptureClient() = default;
  virtual MixFormat mix_format() const = 0;
  // Opens the stream in the mix format with a device buffer of `buffer`.
  virtual velto_base::Status initialize(std::chrono::milliseconds buffer) = 0;
  virtual velto_base::Status start() = 0;
  // Frames in the next packet; 0 when none is waiting. Never blocks.
  virtual velto_base::Result<std::uint32_t> next_packet_size() = 0;
  // The next packet; valid until release_buffer.
  virtual velto_base::Result<Packet> get_buffer() = 0;
  virtual velto_base::Status release_buffer(std::uint32_t frames) = 0;
  virtual void stop() = 0;
};

// The endpoint of a track (audio_pulse.cpp): for Desktop the default output's loopback; for Mic
// the device named by a non-empty `mic_device_id`, else the default input. Texts: "no default
// render device (desktop audio unavailable)", "selected microphone is not available", "no default
// microphone available", or the step that failed.
velto_base::Result<std::unique_ptr<CaptureClient>> open_capture_client(
    AudioKind kind, const std::optional<std::string>& mic_device_id);

// ---- The track ----------------------------------------------------------------------------

struct AudioCaptureSettings {
  std::optional<pipeline::PipelineEventSender> status_sender;  // none: reports are dropped
  std::filesystem::path root;                                  // the raw-footage root
  std::string session_id;
  std::string source_id;                     // "audio-desktop" or "audio-mic"
  std::optional<std::string> mic_device_id;  // read for Mic only
  std::uint64_t start_seq = 0;
  std::uint64_t min_free_bytes = disk::kDefaultMinFreeBytes;
  AudioKind kind = AudioKind::Desktop;
};

using OpenClient = std::function<velto_base::Result<std::unique_ptr<CaptureClient>>(
    AudioKind, const std::optional<std::string>&)>;

// What a track uses of the machine; empty members mean the real ones.
struct CaptureEnv {
  OpenClient open_client;
  disk::FreeBytesQuery free_bytes;
  std::chrono::milliseconds init_timeout{10'000};
};

// A running track. Dropping the last copy stops it as audio::capture::stop does.
class AudioCaptureHandle {
 public:
  const std::string& source_id() const { return state_->source_id; }

 private:
  friend velto_base::Result<AudioCaptureHandle> start(AudioCaptureSettings, CaptureEnv);
  friend void stop(const AudioCaptureHandle&);
  struct State {
    std::string source_id;
    std::shared_ptr<std::atomic<bool>> stop_flag;
    std::mutex mu;
    std::optional<velto_base::Thread> thread;
    ~State();
  };
  explicit AudioCaptureHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Starts the thread "audio-capture-{source id}" and returns once it has opened the device, the
// transforms and the writer; fails with the thread's first error, "spawn audio capture thread", or
// "audio capture init timed out" after 10 s (the late thread then finishes at its first cycle).
velto_base::Result<AudioCaptureHandle> start(AudioCaptureSettings settings);
velto_base::Result<AudioCaptureHandle> start(AudioCaptureSettings settings, CaptureEnv env);
// Sets the stop flag and waits until the thread has finished its last segment. A second call, or
// a call after the thread ended by itself, returns at once.
void stop(const AudioCaptureHandle& handle);

// ---- Pieces of the capture thread ---------------------------------------------------------

// What the capture thread owns.
struct CaptureState {
  std::unique_ptr<CaptureClient> client;
  AudioKind kind = AudioKind::Desktop;
  std::string source_id;
  std::uint32_t device_rate = 0;
  std::uint16_t device_channels = 0;
  bool pcm16 = false;
  std::optional<writer::AudioSegmentWriter> writer;
  std::unique_ptr<mft::Transform> resampler;
  std::unique_ptr<mft::Transform> encoder;
  std::chrono::steady_clock::time_point started;
  std::uint64_t cycles = 0;
  std::uint64_t frames = 0;  // device frames handed on so far, silence included
  std::uint32_t transient_errors = 0;
  bool low_warned = false;
};

// True for 16-bit PCM, false for 32-bit float; any other format fails with "unsupported mix
// format (tag {}, {}-bit)".
velto_base::Result<bool> pcm16_of(const MixFormat& format);

// Interleaved stereo 16-bit samples at the device rate through the resampler, the encoder and the
// writer; the first error ends the call. Nothing happens for an empty input.
velto_base::Status process_samples(CaptureState& state, std::span<const std::int16_t> stereo);

// Frames of silence that keep the track within 100 ms of the wall clock: 0 unless `elapsed` at
// `device_rate` is at least rate / 10 frames ahead of `frames`.
std::uint64_t silence_gap(std::chrono::nanoseconds elapsed, std::uint32_t device_rate, std::uint64_t frames);

// Feeds the gap at `now` as zeros, in chunks of rate / 10 frames.
velto_base::Status fill_silence(CaptureState& state, std::chrono::steady_clock::time_point now);

}  // namespace qz_recorder::audio::capture
