#include "pipeline/pipeline_status.hpp"

#include <fmt/format.h>

#include <mutex>

#include "qz_core/store/settings.hpp"
#include "rehook/events.hpp"
#include "velto_base/thread.hpp"
#include "velto_log/log.hpp"

namespace app::pipeline {
namespace {
constexpr const char* kLogTarget = "app_lib";
using velto_log::field;
namespace ps = qz_recorder::pipeline;

std::uint64_t megabytes(std::uint64_t free_bytes) {
  return free_bytes / 1'048'576;
}

bool is_monitor(std::string_view source_id) {
  return source_id.starts_with("monitor-");
}

velto_time::Instant now_of(const LoopEnv& env) {
  return env.now ? env.now() : velto_time::Instant::now();
}

void tick(const LoopEnv& env, const health::HealthEvent& event) {
  if (env.health) env.health(event);
}

void emit(const LoopEnv& env, std::string_view event, const velto_json::Value& payload) {
  if (env.ctx.events) (void)env.ctx.events(event, payload);
}

void stop_source(const LoopEnv& env, const std::string& source_id) {
  std::lock_guard lock(env.ctx.core.recorder->mutex);
  recorder::stop_source(env.ctx.core.recorder->recorder, source_id);
}

bool any_active(const LoopEnv& env) {
  std::lock_guard lock(env.ctx.core.recorder->mutex);
  return recorder::recording_active(env.ctx.core.recorder->recorder);
}

void mark_lost(const LoopEnv& env, const std::string& source_id) {
  const std::string ids[] = {source_id};
  rehook::mark_lost(env.ctx.watch, ids, now_of(env));
}

// The monitor's name or the window's title as the watch lists keep them, else the id.
std::string label_of(const LoopEnv& env, const std::string& source_id) {
  if (is_monitor(source_id)) {
    for (const auto& m : rehook::monitor_watch(env.ctx.watch))
      if (m.source_id == source_id) return m.name;
  } else {
    for (const auto& t : rehook::window_targets(env.ctx.watch))
      if (t.source_id == source_id) return t.title;
  }
  return source_id;
}

void on_disk_low(const LoopEnv& env, const ps::DiskLow& e) {
  VLOG_FIELDS(velto_log::Level::Warn, kLogTarget,
              VLOG_FIELD_LIST(field("source_id", e.source_id), field("free_bytes", e.free_bytes)),
              "disk-low warning from capture pipeline");
  rehook::emit_warning(env.ctx.events, "disk-low",
                       fmt::format("{} MB free on the recording drive. Recording stops automatically below "
                                   "200 MB — free up space soon.",
                                   megabytes(e.free_bytes)));
  tick(env, health::DiskLow{e.free_bytes});
}

void on_disk_full(const LoopEnv& env, const ps::DiskFull& e) {
  VLOG_FIELDS(velto_log::Level::Error, kLogTarget,
              VLOG_FIELD_LIST(field("source_id", e.source_id), field("free_bytes", e.free_bytes)),
              "capture stopped: recording drive is full");
  stop_source(env, e.source_id);
  if (is_monitor(e.source_id)) mark_lost(env, e.source_id);
  rehook::emit_warning(
      env.ctx.events, "disk-low",
      fmt::format("Recording stopped — the recording drive is out of space ({} MB free). Footage up to this "
                  "point is saved. Free up space, then start recording again (a stopped monitor resumes "
                  "automatically).",
                  megabytes(e.free_bytes)));
  if (!any_active(env)) tick(env, health::RecordingLost{});
}

void on_terminal(const LoopEnv& env, const ps::Stopped& e, StopClass cls) {
  const std::string_view kind =
      cls == StopClass::UserStopped ? "user-stopped-capture" : "screen-permission-lost";
  VLOG_FIELDS(velto_log::Level::Error, kLogTarget,
              VLOG_FIELD_LIST(field("source_id", e.source_id), field("kind", kind)),
              "capture stopped (terminal): {}", e.reason);
  {
    std::lock_guard lock(env.ctx.core.recorder->mutex);
    recorder::stop_all(env.ctx.core.recorder->recorder);
  }
  env.ctx.live->replace({});
  rehook::set_window_targets(env.ctx.watch, {});
  rehook::set_monitor_watch(env.ctx.watch, {});
  if (cls == StopClass::UserStopped && env.ctx.core.store) {
    if (auto st = qz_core::store::set_resume_sources(*env.ctx.core.store, {}); !st)
      VLOG_WARN(kLogTarget, "user-stop: could not clear resume_sources: {:#}", st.error());
  }
  emit(env, rehook::kStopped, velto_json::Value());
  tick(env, health::RecordingLost{});
  rehook::emit_warning(
      env.ctx.events, kind,
      cls == StopClass::UserStopped
          ? "Screen capture was stopped from the macOS menu-bar recording indicator. Recording stopped — "
            "footage up to now is saved. Start recording again when you're ready."
          : "macOS revoked Velto's screen recording permission (or the monthly confirmation was declined). "
            "Recording stopped — footage up to now is saved. Re-enable Velto in System Settings ▸ Privacy & "
            "Security ▸ Screen & System Audio Recording, then start recording again.");
}

void on_recoverable(const LoopEnv& env, const ps::Stopped& e) {
  VLOG_FIELDS(velto_log::Level::Error, kLogTarget, VLOG_FIELD_LIST(field("source_id", e.source_id)),
              "capture stopped (recoverable): {}", e.reason);
  // Read before the stop, while the lists still hold the source as recorded.
  const std::string label = label_of(env, e.source_id);
  stop_source(env, e.source_id);
  mark_lost(env, e.source_id);
  rehook::emit_source_event(env.ctx.events, rehook::kSourceDown, e.source_id, label);
  if (is_monitor(e.source_id)) {
    rehook::emit_warning(
        env.ctx.events, "source-lost",
        fmt::format("Monitor \"{}\" stopped delivering frames — recording of it is paused and "
                    "resumes automatically when it returns. Footage up to this point is saved.",
                    label));
    return;
  }
  if (!any_active(env)) {
    emit(env, rehook::kStopped, velto_json::Value());
    tick(env, health::RecordingLost{});
  }
}

void on_track_loss(const LoopEnv& env, const ps::Stopped& e) {
  VLOG_FIELDS(velto_log::Level::Error, kLogTarget, VLOG_FIELD_LIST(field("source_id", e.source_id)),
              "capture stopped: {}", e.reason);
  stop_source(env, e.source_id);
  const std::string_view label = e.source_id == "audio-mic" ? "Microphone" : "Desktop audio";
  rehook::emit_warning(env.ctx.events, "source-lost",
                       fmt::format("{} stopped recording ({}). Video keeps recording; the track resumes "
                                   "automatically if the device returns.",
                                   label, e.reason));
}
}  // namespace

StopClass classify(std::string_view reason) {
  if (reason.starts_with("screen-permission-lost:")) return StopClass::PermissionLost;
  if (reason.starts_with("user-stopped-capture:")) return StopClass::UserStopped;
  if (reason.starts_with("stream-stopped:")) return StopClass::Recoverable;
  return StopClass::TrackLoss;
}

void handle_event(const LoopEnv& env, const ps::PipelineEvent& event) {
  if (const auto* low = std::get_if<ps::DiskLow>(&event)) return on_disk_low(env, *low);
  if (const auto* full = std::get_if<ps::DiskFull>(&event)) return on_disk_full(env, *full);
  const auto& stopped = std::get<ps::Stopped>(event);
  switch (const StopClass cls = classify(stopped.reason)) {
    case StopClass::PermissionLost:
    case StopClass::UserStopped:
      return on_terminal(env, stopped, cls);
    case StopClass::Recoverable:
      return on_recoverable(env, stopped);
    case StopClass::TrackLoss:
      return on_track_loss(env, stopped);
  }
}

void pipeline_status_loop(ps::PipelineEventReceiver receiver, LoopEnv env) {
  while (auto event = receiver.recv())
    handle_event(env, *event);
}

velto_base::Status spawn_pipeline_status_thread(ps::PipelineEventReceiver receiver, LoopEnv env) {
  // The receiver is move-only and the thread's body a copyable function: shared until it starts.
  auto shared = std::make_shared<ps::PipelineEventReceiver>(std::move(receiver));
  auto thread = velto_base::spawn_thread({}, [shared, env = std::move(env)]() mutable {
    pipeline_status_loop(std::move(*shared), std::move(env));
  });
  if (!thread) return velto_base::fail(thread.error());
  thread->detach();
  return {};
}

}  // namespace app::pipeline
