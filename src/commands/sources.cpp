#include "commands/sources.hpp"

#include <fmt/ranges.h>

#include "qz_core/footage/source_meta.hpp"
#include "qz_core/monitor_order.hpp"
#include "qz_core/store/settings.hpp"
#include "qz_recorder/source/source.hpp"
#include "recorder/source_id.hpp"
#include "resume/resume.hpp"
#include "shell/app/main_thread.hpp"
#include "shell/window/webview_window.hpp"
#include "velto_json/writer.hpp"
#include "velto_log/log.hpp"

namespace app::commands {

namespace {

constexpr std::string_view kLogTarget = "commands";

namespace settings = qz_core::settings;
using velto_json::Writer;

std::vector<settings::SourceAlias> aliases_or_none(const RecordingContext& ctx) {
  if (!ctx.core.store) return {};
  return qz_core::store::load_source_aliases(*ctx.core.store).value_or(std::vector<settings::SourceAlias>{});
}

std::optional<std::string> nickname_of(const qz_core::footage::SourceMeta& meta,
                                       const std::vector<settings::SourceAlias>& aliases) {
  if (const auto* alias = qz_core::footage::find_source_alias(meta, aliases)) return alias->nickname;
  return std::nullopt;
}

// The live monitors as the ordering sees them.
std::vector<qz_core::monitor_order::MonitorPlacement> placements_of(
    const std::vector<capture_layer::MonitorInfo>& monitors) {
  std::vector<qz_core::monitor_order::MonitorPlacement> placements;
  placements.reserve(monitors.size());
  for (const auto& m : monitors)
    placements.push_back({m.device_path, m.index, m.x, m.y, static_cast<std::int32_t>(m.height)});
  return placements;
}

constexpr std::string_view kOverlayPrefix = "identify-";

bool is_overlay(const std::string& label) {
  return label.size() > kOverlayPrefix.size() && label.starts_with(kOverlayPrefix);
}

bool any_active(const RecordingContext& ctx) {
  std::lock_guard lock(ctx.core.recorder->mutex);
  return recorder::recording_active(ctx.core.recorder->recorder);
}

}  // namespace

std::string monitor_list_json(const std::vector<capture_layer::MonitorInfo>& monitors,
                              const std::vector<settings::SourceAlias>& aliases) {
  const auto placements = placements_of(monitors);
  std::string out;
  Writer w(out);
  w.begin_array();
  for (const auto& [index, ordinal] : qz_core::monitor_order::apply_saved_order(placements, {})) {
    const capture_layer::MonitorInfo* m = nullptr;
    for (const auto& live : monitors)
      if (live.index == index) {
        m = &live;
        break;
      }
    if (m == nullptr) continue;
    qz_core::footage::SourceMeta meta;
    meta.kind = settings::SavedKind::Monitor;
    meta.source_id = qz_core::monitor_order::monitor_source_id(index);
    meta.monitor_index = index;
    meta.monitor_name = m->name;
    meta.monitor_path = m->device_path;
    w.begin_object()
        .key("index")
        .unsigned_integer(index)
        .key("name")
        .string(m->name)
        .key("width")
        .unsigned_integer(m->width)
        .key("height")
        .unsigned_integer(m->height)
        .key("nickname")
        .string_or_null(nickname_of(meta, aliases))
        .key("device_path")
        .string_or_null(m->device_path)
        .key("ordinal")
        .unsigned_integer(ordinal)
        .end_object();
  }
  w.end_array();
  return out;
}

std::string window_list_json(const std::vector<capture_layer::WindowInfo>& windows,
                             const std::vector<settings::SourceAlias>& aliases) {
  std::string out;
  Writer w(out);
  w.begin_array();
  for (const auto& win : windows) {
    qz_core::footage::SourceMeta meta;
    meta.kind = settings::SavedKind::Window;
    meta.source_id = qz_core::monitor_order::window_source_id(win.hwnd);
    meta.process_name = win.process_name;
    meta.title = win.title;
    w.begin_object()
        .key("hwnd")
        .integer(win.hwnd)
        .key("title")
        .string(win.title)
        .key("process_name")
        .string(win.process_name)
        .key("width")
        .unsigned_integer(win.width)
        .key("height")
        .unsigned_integer(win.height)
        .key("nickname")
        .string_or_null(nickname_of(meta, aliases))
        .end_object();
  }
  w.end_array();
  return out;
}

velto_base::Result<rehook::AutoResumeResult> auto_resume(const RecordingContext& ctx) {
  auto stored = qz_core::store::load_settings(*ctx.core.store);
  if (!stored) {
    VLOG_WARN(kLogTarget, "auto_resume: get_settings failed: {}", stored.error().chain());
    return velto_base::fail(stored.error().message());
  }
  const bool active = any_active(ctx);
  VLOG_FIELDS(velto_log::Level::Info, kLogTarget,
              VLOG_FIELD_LIST(velto_log::field("enabled", stored->auto_resume_enabled),
                              velto_log::field("saved", stored->resume_sources.size()),
                              velto_log::field("already_active", active)),
              "auto_resume: invoked");
  rehook::AutoResumeResult result;
  if (stored->resume_sources.empty() || !stored->auto_resume_enabled || active) {
    VLOG_INFO(kLogTarget, "auto_resume: not attempting (a guard above rejected)");
    return result;
  }
  auto displays = displays_of(ctx);
  if (!displays) {
    VLOG_WARN(kLogTarget, "auto_resume: enumerate_monitors failed: {}", displays.error().chain());
    return velto_base::fail(displays.error().message());
  }
  auto monitors = qz_recorder::source::list_monitors(**displays);
  if (!monitors) {
    VLOG_WARN(kLogTarget, "auto_resume: enumerate_monitors failed: {}", monitors.error().chain());
    return velto_base::fail(monitors.error().message());
  }
  auto windows = qz_recorder::source::list_windows(**displays);
  if (!windows) {
    VLOG_WARN(kLogTarget, "auto_resume: enumerate_windows failed: {}", windows.error().chain());
    return velto_base::fail(windows.error().message());
  }
  auto resolution = resume::resolve_sources(stored->resume_sources, *monitors, *windows);
  VLOG_FIELDS(velto_log::Level::Info, kLogTarget,
              VLOG_FIELD_LIST(velto_log::field("monitors", monitors->size()),
                              velto_log::field("windows", windows->size()),
                              velto_log::field("resolved", resolution.resolved.size()),
                              velto_log::field("skipped", resolution.unresolved.size()),
                              velto_log::field("skipped_labels", resolution.unresolved)),
              "auto_resume: resolve result");
  result.skipped = resolution.unresolved;
  if (resolution.resolved.empty()) {
    VLOG_INFO(kLogTarget, "auto_resume: nothing resolved to a live source — staying idle");
    return result;
  }
  std::vector<std::string> ids;
  for (const auto& r : resolution.resolved)
    ids.push_back(r.source_id);
  if (auto started = start_sources(ctx, ids); !started) {
    VLOG_WARN(kLogTarget, "auto_resume: start failed: {}", started.error().message());
    return result;
  }
  for (const auto& r : resolution.resolved)
    result.resumed.push_back({r.source_id, r.label, r.is_window ? "window" : "monitor"});
  VLOG_FIELDS(velto_log::Level::Info, kLogTarget,
              VLOG_FIELD_LIST(velto_log::field("resumed", result.resumed.size()),
                              velto_log::field("skipped", result.skipped.size())),
              "auto_resume: resumed last session");
  return result;
}

std::string source_order_json(const std::vector<capture_layer::MonitorInfo>& monitors,
                              const std::vector<capture_layer::WindowInfo>& windows,
                              const std::vector<settings::SourceOrderEntry>& saved) {
  const auto placements = placements_of(monitors);
  std::vector<qz_core::monitor_order::WindowCandidate> candidates;
  candidates.reserve(windows.size());
  for (const auto& w : windows)
    candidates.push_back({w.process_name, w.title, w.hwnd});
  std::string out;
  Writer w(out);
  w.begin_array();
  for (const auto& [id, position] : qz_core::monitor_order::order_sources(placements, candidates, saved)) {
    w.begin_object().key("position").unsigned_integer(position).key("source_id").string(id);
    const capture_layer::WindowInfo* window = nullptr;
    if (const auto hwnd = recorder::window_handle_of(id)) {
      for (const auto& live : windows)
        if (live.hwnd == *hwnd) {
          window = &live;
          break;
        }
    }
    if (window != nullptr) {
      w.key("kind").string("window");
      w.key("process_name").string(window->process_name).key("keyword").string(window->title);
      w.key("device_path").null();
    } else {
      std::optional<std::string> device_path;
      if (const auto index = recorder::monitor_index_of(id)) {
        for (const auto& live : monitors)
          if (live.index == *index) {
            device_path = live.device_path;
            break;
          }
      }
      w.key("kind").string("monitor").key("process_name").null().key("keyword").null();
      w.key("device_path").string_or_null(device_path);
    }
    w.end_object();
  }
  w.end_array();
  return out;
}

std::vector<qz_core::monitor_order::MonitorOrdinal> identify_reading_order(
    const std::vector<capture_layer::MonitorInfo>& monitors) {
  return qz_core::monitor_order::apply_saved_order(placements_of(monitors), {});
}

velto_base::Status open_identify_overlay(const OverlayHost& host, const capture_layer::MonitorInfo& monitor,
                                         std::uint64_t n) {
  shell::window::WindowConfig window;
  window.label = fmt::format("{}{}", kOverlayPrefix, monitor.index);
  window.title = window.label;
  window.min_width = 0;
  window.min_height = 0;
  window.visible = false;  // shown once it is in place
  window.decorated = false;
  window.transparent = true;
  window.keep_above = true;
  window.skip_taskbar = true;
  window.accept_focus = false;
  window.override_redirect = true;
  window.click_through = true;
  window.placement = shell::window::Rect{monitor.x, monitor.y, monitor.width, monitor.height};
  shell::webview::WebViewConfig view = host.page;
  view.command_bridge = false;
  view.command_handler = nullptr;
  view.open_external = nullptr;
  view.start_path = fmt::format("/identify.html?n={}", n);
  view.init_script = fmt::format("window.__IDENTIFY_N = {};", n);
  view.transparent = true;
  auto opened = shell::window::open_webview_window(window, std::move(view));
  if (!opened) return velto_base::fail(opened.error());
  host.windows->add(*opened);
  return (*opened)->show();
}

void close_identify_overlays(const OverlayHost& host) {
  // The windows die with the last reference, here or in a caller still holding one.
  for (const auto& window : host.windows->all())
    if (is_overlay(window->label())) host.windows->remove(window->label());
}

velto_base::Status identify_monitors(const std::shared_ptr<const OverlayHost>& host) {
  close_identify_overlays(*host);
  auto displays = displays_of(*host->recording);
  if (!displays) return velto_base::fail(displays.error());
  auto monitors = qz_recorder::source::list_monitors(**displays);
  if (!monitors) return velto_base::fail(monitors.error());
  for (const auto& [index, n] : identify_reading_order(*monitors)) {
    for (const auto& monitor : *monitors) {
      if (monitor.index != index) continue;
      if (auto st = open_identify_overlay(*host, monitor, n); !st)
        VLOG_WARN(kLogTarget, "identify: overlay for monitor {} failed: {}", index, st.error().chain());
      break;
    }
  }
  // A timer on the main loop, as the windows live there: it closes whatever overlays are open
  // then, a later call's included.
  shell::app::post_after(host->display_time, [host] { close_identify_overlays(*host); });
  return {};
}

void bind_identify_commands(Door& door, std::shared_ptr<const OverlayHost> host) {
  door.bind("identify_monitors", [host](const Call&) {
    if (auto st = identify_monitors(host); !st) return Answer::from(st.error());
    return Answer::null();
  });
}

void bind_source_commands(Door& door, std::shared_ptr<const RecordingContext> ctx) {
  door.bind("list_monitors", [ctx](const Call&) {
    auto displays = displays_of(*ctx);
    if (!displays) return Answer::from(displays.error());
    auto monitors = qz_recorder::source::list_monitors(**displays);
    if (!monitors) return Answer::from(monitors.error());
    return Answer::json(monitor_list_json(*monitors, aliases_or_none(*ctx)));
  });
  door.bind("list_windows", [ctx](const Call&) {
    auto displays = displays_of(*ctx);
    if (!displays) return Answer::from(displays.error());
    auto windows = qz_recorder::source::list_windows(**displays);
    if (!windows) return Answer::from(windows.error());
    return Answer::json(window_list_json(*windows, aliases_or_none(*ctx)));
  });
  door.bind("source_order", [ctx](const Call&) {
    auto displays = displays_of(*ctx);
    if (!displays) return Answer::from(displays.error());
    auto monitors = qz_recorder::source::list_monitors(**displays);
    if (!monitors) return Answer::from(monitors.error());
    // A failed window listing or an unreadable saved order only leaves them out.
    auto windows = qz_recorder::source::list_windows(**displays);
    std::vector<settings::SourceOrderEntry> saved;
    if (ctx->core.store) {
      if (auto order = qz_core::store::load_source_order(*ctx->core.store)) saved = std::move(*order);
    }
    return Answer::json(
        source_order_json(*monitors, windows ? *windows : std::vector<capture_layer::WindowInfo>{}, saved));
  });
  door.bind("auto_resume", [ctx](const Call&) {
    auto result = auto_resume(*ctx);
    if (!result) return Answer::from(result.error());
    return Answer::json(velto_json::to_string(rehook::to_json(*result)));
  });
}

}  // namespace app::commands
