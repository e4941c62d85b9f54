#include "watchdog/audio_watch.hpp"

#include <algorithm>
#include <mutex>

#include "qz_recorder/audio/devices.hpp"
#include "qz_recorder/footage_layout.hpp"
#include "rehook/events.hpp"
#include "velto_log/log.hpp"
#include "watchdog/monitor_watch.hpp"

namespace app::watchdog {
namespace {

constexpr const char* kLogTarget = "app_lib::rehook";
namespace pipeline = qz_recorder::pipeline;
namespace devices = qz_recorder::audio::capture;
using recorder::SourceStatus;
using velto_log::field;

std::optional<SourceStatus> status_of(const recorder::Recorder& r, std::string_view id) {
  const auto it = r.statuses.find(std::string(id));
  if (it == r.statuses.end()) return std::nullopt;
  return it->second;
}

std::string_view label_of(std::string_view id) {
  return id == kMicrophone ? "Microphone" : "Desktop audio";
}

// Launches the Lost track; a track in any other status is left alone.
velto_base::Status relaunch_audio(WatchdogState& state, const std::string& source_id,
                                  std::uint64_t start_seq) {
  auto& shared = *state.env.ctx.core.recorder;
  std::lock_guard lock(shared.mutex);
  auto& r = shared.recorder;
  const auto it = r.statuses.find(source_id);
  if (it == r.statuses.end() || it->second != SourceStatus::Lost) return {};
  auto handle = state.env.launch_audio
                    ? state.env.launch_audio(r.config, source_id, start_seq)
                    : recorder::launch_source(r.config, source_id, start_seq, state.env.ctx.launch);
  if (!handle) return velto_base::fail(std::move(handle.error()));
  r.captures.insert_or_assign(source_id, std::move(*handle));
  r.statuses[source_id] = SourceStatus::Running;
  return {};
}

}  // namespace

std::string_view audio_action_name(AudioAction action) {
  switch (action) {
    case AudioAction::RehookDesktop:
      return "RehookDesktop";
    case AudioAction::ReturnDesktop:
      return "ReturnDesktop";
    case AudioAction::ReturnMic:
      return "ReturnMic";
  }
  return "";
}

std::vector<AudioAction> plan_audio(const AudioView& view) {
  std::vector<AudioAction> actions;
  if (view.desktop == SourceStatus::Running && view.current_render && view.remembered_render &&
      *view.current_render != *view.remembered_render) {
    actions.push_back(AudioAction::RehookDesktop);
  } else if (view.desktop == SourceStatus::Lost && view.current_render) {
    actions.push_back(AudioAction::ReturnDesktop);
  }
  if (view.mic == SourceStatus::Lost && view.mic_available) actions.push_back(AudioAction::ReturnMic);
  return actions;
}

void audio_watch_step(WatchdogState& state) {
  const auto& ctx = state.env.ctx;
  if (!ctx.core.recorder) return;
  AudioView view;
  bool any_not_stopped = false;
  std::filesystem::path root;
  std::string session_id;
  std::optional<std::string> mic_id;
  {
    std::lock_guard lock(ctx.core.recorder->mutex);
    const auto& r = ctx.core.recorder->recorder;
    any_not_stopped = std::any_of(r.statuses.begin(), r.statuses.end(),
                                  [](const auto& entry) { return entry.second != SourceStatus::Stopped; });
    view.desktop = status_of(r, kDesktopAudio);
    view.mic = status_of(r, kMicrophone);
    root = r.config.root;
    session_id = r.config.session_id;
    mic_id = r.config.mic_device_id;
  }
  if (!any_not_stopped || (!view.desktop && !view.mic)) {
    state.remembered_default_render.reset();
    return;
  }
  view.current_render =
      state.env.default_render_id ? state.env.default_render_id() : devices::default_device_id();
  if (view.mic == SourceStatus::Lost) {
    view.mic_available =
        state.env.device_available ? state.env.device_available(mic_id) : devices::device_available(mic_id);
  }
  view.remembered_render = state.remembered_default_render;

  for (const auto action : plan_audio(view)) {
    const std::string id(action == AudioAction::ReturnMic ? kMicrophone : kDesktopAudio);
    if (action == AudioAction::RehookDesktop) {
      {
        std::lock_guard lock(ctx.core.recorder->mutex);
        recorder::stop_source(ctx.core.recorder->recorder, id);
      }
      rehook::emit_source_event(ctx.events, rehook::kSourceDown, id, label_of(id));
    }
    const auto start_seq =
        rehook::next_segment_number(pipeline::index_path(pipeline::session_layout(root, session_id), id));
    const auto relaunched = relaunch_audio(state, id, start_seq);
    if (!relaunched) {
      VLOG_FIELDS(velto_log::Level::Warn, kLogTarget, VLOG_FIELD_LIST(field("source_id", id)),
                  "audio watcher: relaunch failed (will retry): {:#}", relaunched.error());
      continue;
    }
    VLOG_FIELDS(velto_log::Level::Info, kLogTarget,
                VLOG_FIELD_LIST(field("source_id", id), field("start_seq", start_seq),
                                field("action", audio_action_name(action))),
                "audio watcher: track relaunched");
    rehook::emit_source_event(ctx.events, rehook::kSourceRestored, id, label_of(id));
  }
  state.remembered_default_render = view.current_render;
}

}  // namespace app::watchdog
