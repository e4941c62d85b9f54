#include "recorder/recorder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "qz_recorder/footage_layout.hpp"
#include "recorder/source_id.hpp"
#include "rehook/watch_lists.hpp"
#include "velto_base/uuid.hpp"
#include "velto_log/log.hpp"

namespace app::recorder {
namespace {

constexpr const char* kLogTarget = "app_lib::core";
namespace pipeline = qz_recorder::pipeline;
using velto_log::field;

// Test builds: with VELTO_TEST_STOP_ALL_HANGS set, a stop of all sources never ends, as one whose
// capture will not stop, holding the recorder's lock; the exit's bounds must hold all the same.
void hang_when_asked() {
#if VELTO_TEST_KIT
  if (std::getenv("VELTO_TEST_STOP_ALL_HANGS") == nullptr) return;
  VLOG_WARN(kLogTarget, "test hook: stop_all hangs");
  for (;;)
    std::this_thread::sleep_for(std::chrono::hours(1));
#endif
}

velto_base::Result<std::unique_ptr<capture_layer::Displays>> displays_of(const LaunchServices& services) {
  if (services.open_displays) return services.open_displays();
  return capture_layer::open_displays();
}

// The portal's chooser and the first format of its stream.
constexpr std::chrono::milliseconds kChooserBound{130'000};

capture_layer::CaptureOptions capture_options(const RecorderConfig& config) {
  capture_layer::CaptureOptions options;
  options.cursor = capture_layer::CursorSetting::WithoutCursor;
  options.border = capture_layer::border_toggle_supported() == capture_layer::BorderSetting::WithoutBorder
                       ? capture_layer::BorderSetting::WithoutBorder
                       : capture_layer::BorderSetting::Default;
  options.secondary_windows = capture_layer::SecondaryWindowsSetting::Default;
  options.min_update_interval.reset();
  options.dirty_region = capture_layer::DirtyRegionSetting::Default;
  options.color_format = capture_layer::kBgra8;
  options.restore_tokens = config.restore_tokens;
  return options;
}

// Starts the capture thread and waits (bounded) until its capture runs.
velto_base::Result<CaptureHandle> start_video(const RecorderConfig& config, std::string_view source_id,
                                              capture_layer::CaptureItem item, pipeline::EncoderSize size,
                                              std::uint64_t start_seq, const LaunchServices& services) {
  auto settings = capture_settings(config, source_id, size.width, size.height, start_seq);
  auto open_session = services.open_session ? services.open_session
                                            : capture_layer::OpenSession(capture_layer::open_capture_session);
  auto bound = services.handshake_bound;
  if (capture_layer::desktop_session() == capture_layer::DesktopSession::Wayland)
    bound = std::max(bound, kChooserBound);
  auto running = capture_layer::start_capture_thread(pipeline::pipeline_handler(std::move(settings)), item,
                                                     capture_options(config), std::move(open_session), bound);
  if (!running) return velto_base::fail(std::move(running.error()));
  return video_handle(std::move(*running));
}

velto_base::Result<CaptureHandle> launch_audio(const RecorderConfig& config, std::string_view source_id,
                                               std::uint64_t start_seq, const LaunchServices& services) {
  audio::AudioKind kind;
  if (source_id == kAudioDesktop) {
    kind = audio::AudioKind::Desktop;
  } else if (source_id == kAudioMic) {
    kind = audio::AudioKind::Mic;
  } else {
    return velto_base::fail(fmt::format("unrecognized audio source_id: {}", source_id));
  }
  VLOG_FIELDS(velto_log::Level::Info, kLogTarget,
              VLOG_FIELD_LIST(field("source_id", source_id), field("kind", audio::kind_name(kind)),
                              field("start_seq", start_seq)),
              "recorder: launching audio capture");
  audio::AudioCaptureSettings settings;
  settings.status_sender = config.status_sender;
  settings.root = config.root;
  settings.session_id = config.session_id;
  settings.source_id = std::string(source_id);
  settings.mic_device_id = config.mic_device_id;
  settings.start_seq = start_seq;
  settings.min_free_bytes = config.min_free_bytes;
  settings.kind = kind;
  audio::CaptureEnv env = services.audio_env;
  if (!env.free_bytes && services.free_bytes) env.free_bytes = services.free_bytes;
  auto started = audio::start(std::move(settings), std::move(env));
  if (!started) return velto_base::fail(std::move(started.error()));
  return CaptureHandle(std::move(*started));
}

}  // namespace

pipeline::EncoderSize SessionEncoderSizes::size_for(const std::string& source_id,
                                                    pipeline::EncoderSize first) {
  std::lock_guard lock(mutex_);
  return sizes_.try_emplace(source_id, first).first->second;
}

RecorderConfig recorder_config_new(std::filesystem::path root) {
  RecorderConfig config;
  config.root = std::move(root);
  config.session_id = velto_base::uuid_v4();
  return config;
}

std::string new_session(RecorderConfig& config) {
  config.session_id = velto_base::uuid_v4();
  config.encoder_sizes = std::make_shared<SessionEncoderSizes>();
  return config.session_id;
}

std::string_view status_name(SourceStatus s) {
  switch (s) {
    case SourceStatus::Starting:
      return "Starting";
    case SourceStatus::Running:
      return "Running";
    case SourceStatus::Lost:
      return "Lost";
    case SourceStatus::Suspended:
      return "Suspended";
    case SourceStatus::Stopped:
      return "Stopped";
  }
  return "Unknown";
}

CaptureHandle video_handle(std::optional<capture_layer::RunningCapture> running) {
  auto video = std::make_shared<VideoCapture>();
  video->control = std::move(running);
  return video;
}

bool recording_active(const Recorder& recorder) {
  return std::any_of(recorder.statuses.begin(), recorder.statuses.end(),
                     [](const auto& entry) { return is_active(entry.second); });
}

// ---- Launching -----------------------------------------------------------------------------

velto_base::Result<CaptureHandle> launch_source(const RecorderConfig& config, std::string_view source_id,
                                                std::uint64_t start_seq, const LaunchServices& services) {
  // Before the id is even parsed, so a full disk is reported for every kind of source.
  auto space = services.free_bytes ? qz_recorder::disk::ensure_free_space(config.root, config.min_free_bytes,
                                                                          services.free_bytes)
                                   : qz_recorder::disk::ensure_free_space(config.root, config.min_free_bytes);
  if (!space) return velto_base::fail(std::move(space.error()));

  if (is_audio_source_id(source_id)) return launch_audio(config, source_id, start_seq, services);
  if (source_id.starts_with(kMonitorPrefix)) {
    auto index = monitor_index_of(source_id);
    if (!index) return velto_base::fail(fmt::format("invalid monitor index in source_id: {}", source_id));
    return launch_monitor_capture(config, source_id, *index, start_seq, services);
  }
  if (source_id.starts_with(kWindowPrefix)) {
    auto hwnd = window_handle_of(source_id);
    if (!hwnd) return velto_base::fail(fmt::format("invalid window handle in source_id: {}", source_id));
    return launch_window_capture(config, source_id, *hwnd, start_seq, services);
  }
  return velto_base::fail(
      fmt::format("unrecognized source_id (expected 'monitor-<N>' or 'window:<hwnd>'): {}", source_id));
}

velto_base::Result<CaptureHandle> launch_window_capture(const RecorderConfig& config,
                                                        std::string_view source_id, std::int64_t hwnd,
                                                        std::uint64_t start_seq,
                                                        const LaunchServices& services) {
  constexpr std::string_view kGone = "selected window is no longer available (it may have been closed)";
  auto displays = displays_of(services);
  if (!displays) return velto_base::fail(std::string(kGone));
  const auto extent = (*displays)->window_extent(hwnd);
  if (!extent || extent->width <= 0 || extent->height <= 0) return velto_base::fail(std::string(kGone));
  const auto native_w = static_cast<std::uint32_t>(extent->width);
  const auto native_h = static_cast<std::uint32_t>(extent->height);
  const auto size =
      config.encoder_sizes->size_for(std::string(source_id), pipeline::encoder_size(native_w, native_h));
  VLOG_FIELDS(
      velto_log::Level::Info, kLogTarget,
      VLOG_FIELD_LIST(field("source_id", source_id), field("kind", "window"), field("hwnd", hwnd),
                      field("native_w", native_w), field("native_h", native_h), field("enc_w", size.width),
                      field("enc_h", size.height), field("start_seq", start_seq)),
      "recorder: launching capture");
  return start_video(config, source_id, {capture_layer::CaptureItem::Kind::Window, hwnd}, size, start_seq,
                     services);
}

velto_base::Result<CaptureHandle> launch_monitor_capture(const RecorderConfig& config,
                                                         std::string_view source_id, std::uint64_t index,
                                                         std::uint64_t start_seq,
                                                         const LaunchServices& services) {
  if (index == 0)
    return velto_base::fail(
        capture_layer::monitor_error(capture_layer::MonitorErrorKind::IndexIsLowerThanOne));
  auto displays = displays_of(services);
  if (!displays)
    return velto_base::fail(capture_layer::monitor_error(capture_layer::MonitorErrorKind::PlatformError,
                                                         displays.error().chain()));
  // The same enumeration as the monitor list, so monitor-N is the N-th monitor listed.
  auto target = (*displays)->monitor_target(index);
  if (!target) return velto_base::fail(std::move(target.error()));
  const auto size = config.encoder_sizes->size_for(std::string(source_id),
                                                   pipeline::encoder_size(target->width, target->height));
  VLOG_FIELDS(
      velto_log::Level::Info, kLogTarget,
      VLOG_FIELD_LIST(field("source_id", source_id), field("kind", "monitor"),
                      field("native_w", target->width), field("native_h", target->height),
                      field("enc_w", size.width), field("enc_h", size.height), field("start_seq", start_seq)),
      "recorder: launching capture");
  return start_video(config, source_id, {capture_layer::CaptureItem::Kind::Monitor, target->handle}, size,
                     start_seq, services);
}

pipeline::CaptureSettings capture_settings(const RecorderConfig& config, std::string_view source_id,
                                           std::uint32_t width, std::uint32_t height,
                                           std::uint64_t start_seq) {
  pipeline::CaptureSettings s;
  s.status_sender = config.status_sender;
  s.session_id = config.session_id;
  s.source_id = std::string(source_id);
  s.root = config.root;
  s.segment_secs = config.segment_secs;
  s.min_free_bytes = config.min_free_bytes;
  s.start_seq = start_seq;
  s.width = width;
  s.height = height;
  s.frame_rate = config.frame_rate;
  s.bitrate = pipeline::footage_bitrate(width, height);
  return s;
}

// ---- Stopping ------------------------------------------------------------------------------

void stop_capture(const CaptureHandle& handle) {
  if (const auto* track = std::get_if<audio::AudioCaptureHandle>(&handle)) {
    audio::stop(*track);
    return;
  }
  const auto& video = std::get<std::shared_ptr<VideoCapture>>(handle);
  if (!video) return;
  std::optional<capture_layer::RunningCapture> control;
  {
    std::lock_guard lock(video->mutex);
    control = std::exchange(video->control, std::nullopt);
  }
  if (!control) return;
  // Halt, end the event loop, join; the thread's result is of no further use here.
  (void)control->stop();
  // Dropping the control lets go of the pipeline: its open segment is finished and indexed now.
  control.reset();
}

// ---- Operations on the recorder ------------------------------------------------------------

velto_base::Status ensure_not_recording(Recorder& recorder, std::span<const std::string> source_ids) {
  if (recording_active(recorder)) return velto_base::fail("recording already in progress");
  for (const auto& id : source_ids)
    recorder.statuses[id] = SourceStatus::Starting;
  return {};
}

LaunchedCaptures register_captures(Recorder& recorder, LaunchedCaptures captures) {
  if (captures.empty()) return {};
  for (const auto& [id, handle] : captures) {
    auto it = recorder.statuses.find(id);
    if (it == recorder.statuses.end() || it->second != SourceStatus::Starting) return captures;
  }
  for (auto& [id, handle] : captures) {
    recorder.captures.insert_or_assign(id, std::move(handle));
    recorder.statuses[id] = SourceStatus::Running;
  }
  return {};
}

void clear_source_status(Recorder& recorder, std::span<const std::string> source_ids) {
  for (const auto& id : source_ids)
    recorder.statuses.erase(id);
}

void stop_source(Recorder& recorder, const std::string& source_id) {
  if (auto it = recorder.captures.find(source_id); it != recorder.captures.end()) {
    CaptureHandle handle = std::move(it->second);
    recorder.captures.erase(it);
    stop_capture(handle);
  }
  recorder.statuses[source_id] = SourceStatus::Lost;
}

void stop_all(Recorder& recorder) {
  hang_when_asked();
  auto captures = std::exchange(recorder.captures, {});
  for (const auto& [id, handle] : captures)
    stop_capture(handle);
  for (auto& [id, status] : recorder.statuses)
    status = SourceStatus::Stopped;
}

void suspend_captures(Recorder& recorder) {
  std::vector<std::string> running;
  for (const auto& [id, status] : recorder.statuses) {
    if (status == SourceStatus::Running) running.push_back(id);
  }
  for (const auto& id : running) {
    if (auto it = recorder.captures.find(id); it != recorder.captures.end()) {
      CaptureHandle handle = std::move(it->second);
      recorder.captures.erase(it);
      stop_capture(handle);
    }
    recorder.statuses[id] = SourceStatus::Suspended;
  }
}

velto_base::Result<bool> relaunch_unlocked(SharedRecorder& shared, const std::string& source_id,
                                           SourceStatus from, const Relaunch& launch) {
  RecorderConfig config;
  {
    std::lock_guard lock(shared.mutex);
    auto it = shared.recorder.statuses.find(source_id);
    if (it == shared.recorder.statuses.end() || it->second != from) return false;
    it->second = SourceStatus::Starting;
    config = shared.recorder.config;
  }
  auto handle = launch(config);
  {
    std::lock_guard lock(shared.mutex);
    auto& r = shared.recorder;
    auto it = r.statuses.find(source_id);
    const bool claimed = it != r.statuses.end() && it->second == SourceStatus::Starting &&
                         r.config.session_id == config.session_id;
    if (claimed && !handle) it->second = SourceStatus::Lost;
    if (claimed && handle) {
      r.captures.insert_or_assign(source_id, std::move(*handle));
      it->second = SourceStatus::Running;
      return true;
    }
  }
  if (!handle) return velto_base::fail(std::move(handle.error()));
  stop_capture(*handle);
  VLOG_FIELDS(velto_log::Level::Info, kLogTarget, VLOG_FIELD_LIST(field("source_id", source_id)),
              "recorder: recording was stopped while the source relaunched; its capture stopped again");
  return false;
}

std::optional<std::vector<std::pair<std::string, velto_base::Error>>> relaunch_suspended(
    SharedRecorder& shared, const LaunchServices& services, std::chrono::steady_clock::time_point lock_by) {
  std::vector<std::string> suspended;
  pipeline::SessionLayout layout;
  {
    std::unique_lock lock(shared.mutex, std::defer_lock);
    if (lock_by == std::chrono::steady_clock::time_point::max()) {
      lock.lock();
    } else if (!lock.try_lock_until(lock_by)) {
      return std::nullopt;
    }
    for (const auto& [id, status] : shared.recorder.statuses) {
      if (status == SourceStatus::Suspended) suspended.push_back(id);
    }
    layout = pipeline::session_layout(shared.recorder.config.root, shared.recorder.config.session_id);
  }
  std::vector<std::pair<std::string, velto_base::Error>> failures;
  for (const auto& id : suspended) {
    const auto start_seq = rehook::next_segment_number(pipeline::index_path(layout, id));
    auto relaunched = relaunch_unlocked(
        shared, id, SourceStatus::Suspended,
        [&](const RecorderConfig& config) { return launch_source(config, id, start_seq, services); });
    if (!relaunched) failures.emplace_back(id, std::move(relaunched.error()));
  }
  return failures;
}

void quit_finalize_body(SharedRecorder& shared, const std::function<void()>& done) {
  {
    std::lock_guard lock(shared.mutex);
    stop_all(shared.recorder);
  }
  if (done) done();
}

}  // namespace app::recorder
