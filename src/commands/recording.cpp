#include "commands/recording.hpp"

#include <fmt/format.h>

#include "commands/lists.hpp"
#include "qz_core/store/settings.hpp"
#include "qz_recorder/source/source.hpp"
#include "recorder/source_id.hpp"
#include "rehook/events.hpp"
#include "velto_json/writer.hpp"
#include "velto_log/log.hpp"
#include "velto_time/time.hpp"

namespace app::commands {

namespace {

constexpr std::string_view kLogTarget = "commands";

using qz_core::settings::SavedKind;
using qz_core::settings::SavedSource;

bool any_active(const RecordingContext& ctx) {
  std::lock_guard lock(ctx.core.recorder->mutex);
  return recorder::recording_active(ctx.core.recorder->recorder);
}

std::string texts_json(const std::vector<std::string>& texts) {
  std::string out;
  velto_json::Writer w(out);
  w.begin_array();
  for (const std::string& t : texts)
    w.string(t);
  w.end_array();
  return out;
}

template <class T>
std::string record_json(const T& value) {
  std::string out;
  velto_json::Writer w(out);
  qz_core::store::write_json(w, value);
  return out;
}

// The marker as its event carries it, keys in the answer's order.
velto_json::Value marker_value(const qz_core::store::Marker& m) {
  using velto_json::Value;
  return Value::object({{"id", m.id},
                        {"ts", m.ts},
                        {"note", m.note ? Value(*m.note) : Value()},
                        {"clipped", m.clipped},
                        {"created_at", m.created_at}});
}

Answer start_recording(const RecordingContext& ctx, const RecordingServices& services, const Call& call) {
  const auto& requested = call.args.get<std::vector<std::string>>("sourceIds");
  if (requested.empty()) return Answer::failure("no sources selected");
  auto started = start_sources(ctx, requested);
  if (!started) return Answer::from(started.error());

  std::vector<capture_layer::MonitorInfo> monitors;
  std::vector<capture_layer::WindowInfo> windows;
  if (auto displays = displays_of(ctx)) {
    if (auto m = qz_recorder::source::list_monitors(**displays)) monitors = std::move(*m);
    if (auto w = qz_recorder::source::list_windows(**displays)) windows = std::move(*w);
  }
  if (auto s = qz_core::store::set_resume_sources(*ctx.core.store, resume_list(requested, monitors, windows));
      !s)
    VLOG_WARN(kLogTarget, "persist_resume_sources: could not persist resume_sources: {}",
              s.error().message());

  const auto pairs = monitor_paths_of_ids(requested, monitors);
  if (!pairs.empty()) {
    auto changed = qz_core::store::backfill_monitor_paths(*ctx.core.store, pairs);
    if (!changed)
      VLOG_WARN(kLogTarget, "monitor identity: backfill failed (non-fatal): {}", changed.error().message());
    else if (*changed)
      VLOG_INFO(kLogTarget, "monitor identity: backfilled favorites/aliases at Start");
  }
  if (services.health_recording_started) services.health_recording_started(started->size());
  return Answer::json(texts_json(*started));
}

Answer stop_recording_body(const RecordingContext& ctx, const RecordingServices& services) {
  stop_recording(ctx);
  if (auto s = qz_core::store::set_resume_sources(*ctx.core.store, {}); !s)
    VLOG_WARN(kLogTarget, "stop_recording: could not clear resume_sources: {}", s.error().message());
  if (ctx.events) (void)ctx.events("recording://stopped", velto_json::Value());
  if (services.health_user_stopped) services.health_user_stopped();
  VLOG_INFO(kLogTarget, "stop_recording: recording stopped, live sources cleared");
  return Answer::null();
}

Answer list_audio_input_devices(const RecordingServices& services) {
  auto devices = services.list_input_devices ? services.list_input_devices()
                                             : qz_recorder::audio::capture::list_input_devices();
  if (!devices) return Answer::from(devices.error());
  std::string out;
  velto_json::Writer w(out);
  w.begin_array();
  for (const auto& d : *devices) {
    w.begin_object();
    w.key("id").string(d.id);
    w.key("name").string(d.name);
    w.end_object();
  }
  w.end_array();
  return Answer::json(std::move(out));
}

velto_base::Status unregister(const RecordingServices& services) {
  if (!services.unregister_shortcuts) return velto_base::fail("the shortcut service is not available");
  return services.unregister_shortcuts();
}

Answer resume_marker_hotkey(const RecordingContext& ctx, const RecordingServices& services) {
  auto settings = qz_core::store::load_settings(*ctx.core.store);
  if (!settings) return Answer::from(settings.error());
  if (auto s = unregister(services); !s) return Answer::from(s.error());
  if (!settings->tag_hotkey.empty()) {
    if (!services.register_marker_hotkey) return Answer::failure("the shortcut service is not available");
    if (auto s = services.register_marker_hotkey(settings->tag_hotkey); !s) return Answer::from(s.error());
  }
  return Answer::null();
}

}  // namespace

std::vector<SavedSource> resume_list(const std::vector<std::string>& requested,
                                     const std::vector<capture_layer::MonitorInfo>& monitors,
                                     const std::vector<capture_layer::WindowInfo>& windows) {
  std::vector<SavedSource> out;
  for (const std::string& id : requested) {
    if (const auto n = recorder::monitor_index_of(id)) {
      SavedSource s;
      s.kind = SavedKind::Monitor;
      s.label = fmt::format("Monitor {}", *n);
      s.monitor_index = *n;
      for (const auto& m : monitors)
        if (m.index == *n) {
          s.label = m.name;
          s.monitor_path = m.device_path;
          break;
        }
      out.push_back(std::move(s));
    } else if (const auto h = recorder::window_handle_of(id)) {
      for (const auto& w : windows)
        if (w.hwnd == *h) {
          SavedSource s;
          s.kind = SavedKind::Window;
          s.label = w.title;
          s.process_name = w.process_name;
          s.title = w.title;
          out.push_back(std::move(s));
          break;
        }
    }
  }
  return out;
}

velto_base::Result<qz_core::store::Marker> drop_marker(const RecordingContext& ctx) {
  if (!any_active(ctx)) {
    rehook::emit_warning(ctx.events, "source-lost", "Not recording — nothing to mark.");
    return velto_base::fail("not recording");
  }
  auto marker = qz_core::store::insert_marker(*ctx.core.store, velto_time::Instant::now(), std::nullopt);
  if (!marker) return velto_base::fail(marker.error().message());
  if (ctx.events) (void)ctx.events("marker-added", marker_value(*marker));
  return marker;
}

void bind_recording_commands(Door& door, std::shared_ptr<const RecordingContext> ctx,
                             RecordingServices services) {
  auto svc = std::make_shared<const RecordingServices>(std::move(services));
  door.bind("start_recording", [ctx, svc](const Call& call) { return start_recording(*ctx, *svc, call); });
  door.bind("stop_recording", [ctx, svc](const Call&) { return stop_recording_body(*ctx, *svc); });
  door.bind("recording_active",
            [ctx](const Call&) { return Answer::json(any_active(*ctx) ? "true" : "false"); });
  door.bind("open_warnings", [ctx](const Call&) {
    velto_json::Value::Array list;
    for (const auto& w : ctx->held_warnings->list())
      list.push_back(rehook::to_json(w));
    return Answer::json(velto_json::to_string(velto_json::Value::array(std::move(list))));
  });
  door.bind("list_audio_input_devices", [svc](const Call&) { return list_audio_input_devices(*svc); });
  door.bind("drop_marker", [ctx](const Call&) {
    auto marker = drop_marker(*ctx);
    if (!marker) return Answer::from(marker.error());
    return Answer::json(record_json(*marker));
  });
  door.bind("suspend_marker_hotkey", [svc](const Call&) {
    if (auto s = unregister(*svc); !s) return Answer::from(s.error());
    return Answer::null();
  });
  door.bind("resume_marker_hotkey", [ctx, svc](const Call&) { return resume_marker_hotkey(*ctx, *svc); });
  door.bind("restart_app", [svc](const Call&) {
    VLOG_INFO(kLogTarget, "restart requested (permission-gate pill)");
    if (svc->restart) svc->restart();
    return Answer::none();
  });
}

}  // namespace app::commands
