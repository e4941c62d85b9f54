#include "watchdog/auto_start.hpp"

#include "qz_core/store/settings.hpp"
#include "qz_recorder/source/source.hpp"
#include "rehook/events.hpp"
#include "resume/resume.hpp"
#include "velto_log/log.hpp"

namespace app::watchdog {
namespace {
constexpr const char* kLogTarget = "app_lib::rehook";
}

void auto_start(WatchdogState& state) {
  const auto& ctx = state.env.ctx;
  std::optional<qz_core::settings::Settings> settings;
  if (state.env.load_settings) {
    if (auto s = state.env.load_settings()) settings = std::move(*s);
  } else if (ctx.core.store) {
    if (auto s = qz_core::store::load_settings(*ctx.core.store)) settings = std::move(*s);
  }
  if (!settings) return;
  if (settings->favorites.empty() && settings->resume_sources.empty()) return;
  if (!settings->auto_resume_enabled || !ctx.auto_start_armed || !ctx.auto_start_armed->load()) return;

  std::vector<capture_layer::MonitorInfo> monitors;
  std::vector<capture_layer::WindowInfo> windows;
  if (auto* displays = displays_of(state)) {
    if (auto listed = qz_recorder::source::list_monitors(*displays)) monitors = std::move(*listed);
    if (auto listed = qz_recorder::source::list_windows(*displays)) windows = std::move(*listed);
  }
  const auto resolution =
      resume::resolve_watch_set(settings->favorites, settings->resume_sources, monitors, windows);
  if (resolution.resolved.empty()) return;

  std::vector<std::string> ids;
  for (const auto& r : resolution.resolved)
    ids.push_back(r.source_id);
  // The start disarms the auto-start, whatever it then does.
  auto started =
      state.env.start_sources ? state.env.start_sources(ctx, ids) : commands::start_sources(ctx, ids);
  if (!started) {
    VLOG_WARN(kLogTarget, "auto-start: start_sources failed: {}", started.error().message());
    return;
  }
  VLOG_FIELDS(velto_log::Level::Info, kLogTarget,
              VLOG_FIELD_LIST(velto_log::field("resumed", resolution.resolved.size())),
              "auto-start: watcher started recording from watch set");
  rehook::AutoResumeResult result;
  for (const auto& r : resolution.resolved)
    result.resumed.push_back({r.source_id, r.label, r.is_window ? "window" : "monitor"});
  result.skipped = resolution.unresolved;
  if (ctx.events) (void)ctx.events(rehook::kResumed, rehook::to_json(result));
  if (state.env.auto_resumed) state.env.auto_resumed(result.resumed.size());
}

}  // namespace app::watchdog
