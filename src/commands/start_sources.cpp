#include "commands/start_sources.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "commands/lists.hpp"
#include "qz_core/footage/scan.hpp"
#include "qz_core/footage/source_meta.hpp"
#include "qz_core/store/settings.hpp"
#include "qz_recorder/footage_layout.hpp"
#include "qz_recorder/source/source.hpp"
#include "recorder/source_id.hpp"
#include "velto_log/log.hpp"
#include "velto_unicode/unicode.hpp"

namespace app::commands {
namespace {

constexpr const char* kLogTarget = "app_lib::commands";
namespace pipeline = qz_recorder::pipeline;
using velto_log::field;

std::string joined(std::span<const std::string> ids) {
  return fmt::format("[{}]", fmt::join(ids, ", "));
}

void add_once(std::vector<std::string>& ids, std::string id) {
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
}

// The source.json of a started video source; nullopt for ids that do not parse.
std::optional<qz_core::footage::SourceMeta> source_meta(const std::string& id,
                                                        std::span<const capture_layer::MonitorInfo> monitors,
                                                        std::span<const capture_layer::WindowInfo> windows) {
  qz_core::footage::SourceMeta meta;
  meta.source_id = id;
  if (const auto index = recorder::monitor_index_of(id)) {
    meta.kind = qz_core::settings::SavedKind::Monitor;
    meta.monitor_index = *index;
    const auto live =
        std::find_if(monitors.begin(), monitors.end(), [&](const auto& m) { return m.index == *index; });
    if (live != monitors.end()) {
      meta.monitor_name = live->name;
      meta.monitor_path = live->device_path;
    }
    return meta;
  }
  if (const auto hwnd = recorder::window_handle_of(id)) {
    meta.kind = qz_core::settings::SavedKind::Window;
    const auto live =
        std::find_if(windows.begin(), windows.end(), [&](const auto& w) { return w.hwnd == *hwnd; });
    if (live != windows.end()) {
      meta.process_name = live->process_name;
      meta.title = live->title;
    }
    return meta;
  }
  return std::nullopt;
}

}  // namespace

velto_base::Result<std::unique_ptr<capture_layer::Displays>> displays_of(const RecordingContext& ctx) {
  if (ctx.launch.open_displays) return ctx.launch.open_displays();
  return capture_layer::open_displays();
}

std::string_view launch_warning_kind(std::string_view failure) {
  const std::string lower = velto_unicode::to_lower(failure);
  if (lower.find("disk space") != std::string::npos) return "disk-low";
  for (std::string_view needle :
       {"h.264", "h264", "hardware", "encoder", "valid type", "transform", "0xc00d6d60"}) {
    if (lower.find(needle) != std::string::npos) return "no-hw-encoder";
  }
  return "source-lost";
}

velto_base::Result<std::vector<std::string>> start_sources(const RecordingContext& ctx,
                                                           std::span<const std::string> requested) {
  ctx.auto_start_armed->store(false);
  auto loaded = qz_core::store::load_settings(*ctx.core.store);
  const auto settings = loaded ? std::move(*loaded) : qz_core::store::fallback_settings();

  // Audio tracks come from the settings only; a repeated id is launched once.
  std::vector<std::string> ids;
  for (auto& id : non_audio_ids(requested))
    add_once(ids, std::move(id));
  if (settings.record_desktop_audio) add_once(ids, std::string(recorder::kAudioDesktop));
  if (settings.record_microphone) add_once(ids, std::string(recorder::kAudioMic));
  std::vector<std::string> video, audio_ids;
  for (const auto& id : ids)
    (recorder::is_audio_source_id(id) ? audio_ids : video).push_back(id);

  auto& shared = *ctx.core.recorder;
  recorder::RecorderConfig config;
  {
    std::lock_guard lock(shared.mutex);
    if (auto s = recorder::ensure_not_recording(shared.recorder, ids); !s)
      return velto_base::fail(s.error().message());
    recorder::new_session(shared.recorder.config);
    shared.recorder.config.mic_device_id =
        settings.microphone_device_id.empty() ? std::nullopt : std::optional(settings.microphone_device_id);
    config = shared.recorder.config;
  }

  recorder::LaunchedCaptures launched;
  for (const auto& id : video) {
    auto handle = recorder::launch_source(config, id, 0, ctx.launch);
    if (handle) {
      launched.emplace_back(id, std::move(*handle));
      continue;
    }
    const std::string text = handle.error().message();
    for (const auto& [started, capture] : launched)
      recorder::stop_capture(capture);
    {
      std::lock_guard lock(shared.mutex);
      recorder::clear_source_status(shared.recorder, ids);
    }
    const auto kind = launch_warning_kind(text);
    VLOG_FIELDS(velto_log::Level::Error, kLogTarget,
                VLOG_FIELD_LIST(field("sources", joined(video)), field("kind", kind)),
                "start_sources: launch failed: {}", text);
    rehook::emit_warning(ctx.events, kind, text);
    return velto_base::fail(text);
  }

  std::vector<std::pair<std::string, std::string>> audio_failures;
  for (const auto& id : audio_ids) {
    auto handle = recorder::launch_source(config, id, 0, ctx.launch);
    if (handle) {
      launched.emplace_back(id, std::move(*handle));
    } else {
      audio_failures.emplace_back(id, handle.error().message());
    }
  }
  if (!audio_failures.empty()) {
    {
      std::lock_guard lock(shared.mutex);
      for (const auto& [id, text] : audio_failures)
        shared.recorder.statuses.erase(id);
    }
    for (const auto& [id, text] : audio_failures) {
      const std::string_view label = id == recorder::kAudioMic ? "Microphone" : "Desktop audio";
      const auto detail = fmt::format("{} unavailable — recording continues without it. ({})", label, text);
      VLOG_FIELDS(velto_log::Level::Warn, kLogTarget, VLOG_FIELD_LIST(field("source_id", id)),
                  "start_sources: {}", detail);
      rehook::emit_warning(ctx.events, "audio-unavailable", detail);
    }
  }

  const std::vector<std::string> started = started_ids(launched);

  recorder::LaunchedCaptures handed_back;
  {
    std::lock_guard lock(shared.mutex);
    handed_back = recorder::register_captures(shared.recorder, std::move(launched));
  }
  if (!handed_back.empty()) {
    for (const auto& [id, capture] : handed_back)
      recorder::stop_capture(capture);
    VLOG_WARN(kLogTarget, "start_sources: recording was stopped during startup; launched captures stopped");
    return velto_base::fail("recording was stopped during startup");
  }

  const auto layout = pipeline::session_layout(config.root, config.session_id);
  ctx.live->replace(live_source_entries(started, config.root, config.session_id));

  std::vector<capture_layer::WindowInfo> windows;
  std::vector<capture_layer::MonitorInfo> monitors;
  if (auto displays = displays_of(ctx)) {
    if (auto w = qz_recorder::source::list_windows(**displays)) windows = std::move(*w);
    if (auto m = qz_recorder::source::list_monitors(**displays)) monitors = std::move(*m);
  }
  rehook::set_window_targets(ctx.watch, rehook::build_window_targets(started, windows));
  rehook::set_monitor_watch(ctx.watch, rehook::build_monitor_watch(started, monitors));

  for (const auto& id : started) {
    if (recorder::is_audio_source_id(id)) continue;
    const auto meta = source_meta(id, monitors, windows);
    if (!meta) continue;
    if (auto s = qz_core::footage::write_source_meta(pipeline::source_dir(layout, id), *meta); !s)
      VLOG_WARN(kLogTarget, "start_sources: could not write source.json for {}: {:#}", id, s.error());
  }
  VLOG_FIELDS(velto_log::Level::Info, kLogTarget,
              VLOG_FIELD_LIST(field("session_id", config.session_id), field("sources", joined(started))),
              "start_sources: recording started");
  return started;
}

void stop_recording(const RecordingContext& ctx) {
  {
    std::lock_guard lock(ctx.core.recorder->mutex);
    recorder::stop_all(ctx.core.recorder->recorder);
  }
  ctx.live->replace({});
  rehook::set_window_targets(ctx.watch, {});
  rehook::set_monitor_watch(ctx.watch, {});
}

}  // namespace app::commands
