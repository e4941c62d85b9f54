#include "commands/sources.hpp"

#include <fmt/ranges.h>

#include "commands/lists.hpp"

#include "qz_core/monitor_order.hpp"
#include "qz_core/store/settings.hpp"
#include "qz_recorder/source/source.hpp"
#include "resume/resume.hpp"
#include "shell/app/main_thread.hpp"
#include "shell/global_shortcut/global_shortcut.hpp"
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

template <class Row>
std::string rows_json(const std::vector<Row>& rows) {
  std::string out;
  Writer w(out);
  w.begin_array();
  for (const auto& row : rows)
    write_json(w, row);
  w.end_array();
  return out;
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
  const auto order = qz_core::monitor_order::apply_saved_order(monitor_descriptors(monitors), {});
  return rows_json(monitor_rows(order, monitors, aliases));
}

std::string window_list_json(const std::vector<capture_layer::WindowInfo>& windows,
                             const std::vector<settings::SourceAlias>& aliases) {
  return rows_json(window_rows(windows, aliases));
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
  result.skipped = copy_texts(resolution.unresolved);
  if (resolution.resolved.empty()) {
    VLOG_INFO(kLogTarget, "auto_resume: nothing resolved to a live source — staying idle");
    return result;
  }
  if (auto started = start_sources(ctx, resolved_ids(resolution.resolved)); !started) {
    VLOG_WARN(kLogTarget, "auto_resume: start failed: {}", started.error().message());
    return result;
  }
  result.resumed = resumed_sources(resolution.resolved);
  VLOG_FIELDS(velto_log::Level::Info, kLogTarget,
              VLOG_FIELD_LIST(velto_log::field("resumed", result.resumed.size()),
                              velto_log::field("skipped", result.skipped.size())),
              "auto_resume: resumed last session");
  return result;
}

std::string source_order_json(const std::vector<capture_layer::MonitorInfo>& monitors,
                              const std::vector<capture_layer::WindowInfo>& windows,
                              const std::vector<settings::SourceOrderEntry>& saved) {
  const auto order = qz_core::monitor_order::order_sources(monitor_descriptors(monitors),
                                                           window_descriptors(windows), saved);
  return rows_json(source_order_rows(order, monitors, windows));
}

std::string desktop_capture_json(const RecordingContext& ctx) {
  std::optional<std::string> windows;
  if (auto displays = displays_of(ctx)) windows = (*displays)->windows_unavailable();
  std::shared_ptr<capture_layer::RestoreTokens> tokens;
  {
    std::lock_guard lock(ctx.core.recorder->mutex);
    tokens = ctx.core.recorder->recorder.config.restore_tokens;
  }
  velto_json::Value::Array notes;
  if (tokens) {
    for (const auto& label : tokens->asked_again())
      notes.emplace_back(fmt::format(
          "The desktop no longer accepted the saved permission to record {}, so it asked again.", label));
  }
  const auto hotkey = shell::global_shortcut::hotkey_scope_note();
  auto text_or_null = [](const std::optional<std::string>& t) {
    return t ? velto_json::Value(*t) : velto_json::Value();
  };
  return velto_json::to_string(
      velto_json::Value::object({{"windows_unavailable", text_or_null(windows)},
                                 {"notes", velto_json::Value::array(std::move(notes))},
                                 {"hotkey_note", text_or_null(hotkey)}}));
}

std::vector<qz_core::monitor_order::MonitorOrdinal> identify_reading_order(
    const std::vector<capture_layer::MonitorInfo>& monitors) {
  return qz_core::monitor_order::apply_saved_order(monitor_descriptors(monitors), {});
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
  // The main view's handler reaches this door: kept here it would keep the door alive forever.
  if (host->page.command_handler || host->page.open_external) {
    auto stripped = std::make_shared<OverlayHost>(*host);
    stripped->page.command_bridge = false;
    stripped->page.command_handler = nullptr;
    stripped->page.open_external = nullptr;
    host = std::move(stripped);
  }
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
  door.bind("desktop_capture", [ctx](const Call&) { return Answer::json(desktop_capture_json(*ctx)); });
  door.bind("auto_resume", [ctx](const Call&) {
    auto result = auto_resume(*ctx);
    if (!result) return Answer::from(result.error());
    return Answer::json(velto_json::to_string(rehook::to_json(*result)));
  });
}

}  // namespace app::commands
