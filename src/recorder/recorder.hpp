#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "capture_layer/capture.hpp"
#include "capture_layer/display.hpp"
#include "qz_recorder/audio/capture.hpp"
#include "qz_recorder/disk.hpp"
#include "qz_recorder/encode_path.hpp"
#include "qz_recorder/pipeline/status.hpp"
#include "qz_recorder/pipeline/video_pipeline.hpp"
#include "velto_base/error.hpp"

// The recorder: turns source ids into running captures (a capture thread with its video pipeline
// for a monitor or a window, an audio track for the desktop mix or the microphone) and running
// captures back into finished footage, and keeps the state of every source of the recording.
namespace app::recorder {

namespace audio = qz_recorder::audio::capture;

inline constexpr std::uint64_t kMinFreeBytes = 209'715'200;  // 200 MiB

// The encoder size each source of a session was first launched at: a relaunch keeps it (the
// pipeline scales frames to it), so no source's footage changes decoder configuration within a
// session. Shared by the copies of one session's configuration.
class SessionEncoderSizes {
 public:
  // The size stored for `source_id`, storing `first` when there is none yet.
  qz_recorder::pipeline::EncoderSize size_for(const std::string& source_id,
                                              qz_recorder::pipeline::EncoderSize first);

 private:
  std::mutex mutex_;
  std::map<std::string, qz_recorder::pipeline::EncoderSize> sizes_;
};

// What every launch is given.
struct RecorderConfig {
  // The capture status channel; the shell installs it right after the core handle is built.
  std::optional<qz_recorder::pipeline::PipelineEventSender> status_sender;
  std::filesystem::path root;                // the raw-footage root
  std::string session_id;                    // replaced at every start of recording
  std::optional<std::string> mic_device_id;  // none: the default microphone
  std::int64_t segment_secs = 4;
  std::uint64_t min_free_bytes = kMinFreeBytes;
  std::uint32_t frame_rate = 30;
  std::shared_ptr<SessionEncoderSizes> encoder_sizes = std::make_shared<SessionEncoderSizes>();
  // The desktop portal's grants per recorded source (Wayland desktops); none asks every time.
  std::shared_ptr<capture_layer::RestoreTokens> restore_tokens;
};

// A configuration over `root` with a fresh session id and no status sender.
RecorderConfig recorder_config_new(std::filesystem::path root);

// A fresh version-4 UUID stored as the session id (with a fresh set of encoder sizes) and returned.
std::string new_session(RecorderConfig& config);

enum class SourceStatus : std::uint8_t {
  Starting = 0,
  Running = 1,
  Lost = 2,
  Suspended = 3,
  Stopped = 4,
};

// Starting or Running.
constexpr bool is_active(SourceStatus s) {
  return static_cast<std::uint8_t>(s) < 2;
}

// "Starting", "Running", ...
std::string_view status_name(SourceStatus s);

// A video capture: its running thread until it is stopped, taken out at most once.
struct VideoCapture {
  std::mutex mutex;
  std::optional<capture_layer::RunningCapture> control;
};

// A running capture; copies refer to the same capture.
using CaptureHandle = std::variant<std::shared_ptr<VideoCapture>, audio::AudioCaptureHandle>;

CaptureHandle video_handle(std::optional<capture_layer::RunningCapture> running);

// The recorder's state, behind its own mutex in SharedRecorder. Both maps are ordered by the
// ids' bytes.
struct Recorder {
  RecorderConfig config;
  std::map<std::string, SourceStatus> statuses;
  std::map<std::string, CaptureHandle> captures;
};

// Timed, so that whoever only tests the recorder can give up on a lock that a stuck stop holds.
struct SharedRecorder {
  std::timed_mutex mutex;
  Recorder recorder;
};

// True while any source is Starting or Running.
bool recording_active(const Recorder& recorder);

// ---- Launching -----------------------------------------------------------------------------

// What a launch uses of the machine; empty members mean the real ones.
struct LaunchServices {
  std::function<velto_base::Result<std::unique_ptr<capture_layer::Displays>>()> open_displays;
  qz_recorder::disk::FreeBytesQuery free_bytes;
  // How long a video launch waits for its capture thread to come up (on a Wayland desktop at
  // least as long as the portal's chooser may wait for the user).
  std::chrono::milliseconds handshake_bound{10'000};
  capture_layer::OpenSession open_session;
  // Given to audio tracks; empty members are the real ones.
  audio::CaptureEnv audio_env;
};

// One capture for the id: the disk check first (its refusal for any id), then "audio-desktop" and
// "audio-mic" as audio tracks, "monitor-{N}" and "window:{H}" as capture threads. Texts:
// "unrecognized audio source_id: {}", "invalid monitor index in source_id: {}", "invalid window
// handle in source_id: {}", "unrecognized source_id (expected 'monitor-<N>' or 'window:<hwnd>'): {}".
velto_base::Result<CaptureHandle> launch_source(const RecorderConfig& config, std::string_view source_id,
                                                std::uint64_t start_seq, const LaunchServices& services = {});

// Fails with "selected window is no longer available (it may have been closed)" when the window
// is gone or empty.
velto_base::Result<CaptureHandle> launch_window_capture(const RecorderConfig& config,
                                                        std::string_view source_id, std::int64_t hwnd,
                                                        std::uint64_t start_seq,
                                                        const LaunchServices& services = {});

// Fails with the monitor errors ("The monitor index must be greater than zero.", "Failed to find
// the specified monitor.").
velto_base::Result<CaptureHandle> launch_monitor_capture(const RecorderConfig& config,
                                                         std::string_view source_id, std::uint64_t index,
                                                         std::uint64_t start_seq,
                                                         const LaunchServices& services = {});

// The pipeline settings of one launch at an encoder size; the bitrate is 8 Mbit/s at 1920 x 1080,
// scaled by the pixel count.
qz_recorder::pipeline::CaptureSettings capture_settings(const RecorderConfig& config,
                                                        std::string_view source_id, std::uint32_t width,
                                                        std::uint32_t height, std::uint64_t start_seq);

// ---- Stopping ------------------------------------------------------------------------------

// Blocks until the capture has ended: a video capture's thread is joined and its last segment
// indexed; an audio track has finished its last segment. A second call does nothing.
void stop_capture(const CaptureHandle& handle);

// ---- Operations on the recorder (the caller holds its lock) ---------------------------------

// Fails with "recording already in progress" while any source is active; otherwise every id
// becomes Starting.
velto_base::Status ensure_not_recording(Recorder& recorder, std::span<const std::string> source_ids);

using LaunchedCaptures = std::vector<std::pair<std::string, CaptureHandle>>;

// Stores the captures and marks them Running. When any id is no longer Starting (the recording
// was stopped meanwhile) nothing is stored and the whole list comes back, for the caller to stop.
LaunchedCaptures register_captures(Recorder& recorder, LaunchedCaptures captures);

void clear_source_status(Recorder& recorder, std::span<const std::string> source_ids);

// Stops the id's capture (blocking) when there is one; the id is Lost either way.
void stop_source(Recorder& recorder, const std::string& source_id);

// Stops every capture in id order; every status becomes Stopped.
void stop_all(Recorder& recorder);

// Before sleep: stops the Running sources and marks them Suspended.
void suspend_captures(Recorder& recorder);

// ---- Relaunching (the caller does not hold the lock) ----------------------------------------

// A launch can wait for minutes (the desktop's chooser on Wayland), so relaunches run it outside
// the recorder's lock: a stop that comes meanwhile takes the lock and stops what records.
using Relaunch = std::function<velto_base::Result<CaptureHandle>(const RecorderConfig&)>;

// Relaunches the source when it is `from`: it is Starting while `launch` runs, and the capture is
// stored (Running, true) only if it still is, in the same session, afterwards; one that comes up
// after a stop is stopped again (false). A failed launch leaves the source Lost. A source that is
// not `from` is left alone (false).
velto_base::Result<bool> relaunch_unlocked(SharedRecorder& shared, const std::string& source_id,
                                           SourceStatus from, const Relaunch& launch);

// After wake: relaunches the Suspended sources in the session's folders, continuing their
// segment numbers; the failures (now Lost) come back in id order. None when the lock stays held
// until `lock_by` (a stop still under way).
std::optional<std::vector<std::pair<std::string, velto_base::Error>>> relaunch_suspended(
    SharedRecorder& shared, const LaunchServices& services = {},
    std::chrono::steady_clock::time_point lock_by = std::chrono::steady_clock::time_point::max());

// The quit path's thread body: stop_all under the lock, then `done` (which may find nobody waiting).
void quit_finalize_body(SharedRecorder& shared, const std::function<void()>& done);

}  // namespace app::recorder
