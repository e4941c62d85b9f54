#include "watchdog/monitor_watch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "qz_recorder/footage_layout.hpp"
#include "rehook/events.hpp"
#include "velto_log/log.hpp"

namespace app::watchdog {
namespace {

constexpr const char* kLogTarget = "app_lib::rehook";
namespace pipeline = qz_recorder::pipeline;
using velto_log::field;

bool any_not_stopped(const recorder::Recorder& r) {
  return std::any_of(r.statuses.begin(), r.statuses.end(),
                     [](const auto& entry) { return entry.second != recorder::SourceStatus::Stopped; });
}

// Launches the Lost source at `index`, outside the recorder's lock; a source in any other status
// is left alone.
velto_base::Result<bool> relaunch_monitor(WatchdogState& state, const std::string& source_id,
                                          std::uint64_t index, std::uint64_t start_seq) {
  return recorder::relaunch_unlocked(
      *state.env.ctx.core.recorder, source_id, recorder::SourceStatus::Lost,
      [&](const recorder::RecorderConfig& config) {
        return state.env.launch_monitor ? state.env.launch_monitor(config, source_id, index, start_seq)
                                        : recorder::launch_monitor_capture(config, source_id, index,
                                                                           start_seq, state.env.ctx.launch);
      });
}

}  // namespace

Presence monitor_present(const rehook::MonitorWatch& entry,
                         std::span<const capture_layer::MonitorInfo> live) {
  if (!entry.device_path) {
    const bool found = std::any_of(live.begin(), live.end(), [&](const capture_layer::MonitorInfo& m) {
      return m.index == entry.index;
    });
    return found ? Presence{true, entry.index} : Presence{};
  }
  const capture_layer::MonitorInfo* match = nullptr;
  for (const auto& m : live) {
    if (m.device_path != entry.device_path) continue;
    if (match) return {};  // ambiguous
    match = &m;
  }
  return match ? Presence{true, match->index} : Presence{};
}

void monitor_watch_step(WatchdogState& state) {
  const auto& ctx = state.env.ctx;
  auto watch = rehook::monitor_watch(ctx.watch);
  if (watch.empty() || !ctx.core.recorder) return;
  {
    std::lock_guard lock(ctx.core.recorder->mutex);
    if (!any_not_stopped(ctx.core.recorder->recorder)) return;
  }
  std::vector<capture_layer::MonitorInfo> live;
  if (auto* displays = displays_of(state)) {
    if (auto listed = displays->list_monitors()) live = std::move(*listed);
  }
  std::vector<MonitorAction> actions;
  for (auto& entry : watch) {
    if (monitor_present(entry, live).present) {
      entry.misses = 0;
    } else if (entry.misses < UINT32_MAX) {
      ++entry.misses;
    }
  }
  for (const auto& entry : watch) {
    if (entry.lost && entry.misses == 0) {
      actions.emplace_back(MonitorReturned{entry.source_id});
    } else if (!entry.lost && entry.misses >= kMissThreshold) {
      actions.emplace_back(MonitorLost{entry.source_id});
    }
  }

  std::filesystem::path root;
  std::string session_id;
  if (!actions.empty()) {
    std::lock_guard lock(ctx.core.recorder->mutex);
    root = ctx.core.recorder->recorder.config.root;
    session_id = ctx.core.recorder->recorder.config.session_id;
  }
  auto entry_of = [&](const std::string& id) {
    return std::find_if(watch.begin(), watch.end(),
                        [&](const rehook::MonitorWatch& e) { return e.source_id == id; });
  };
  for (const auto& action : actions) {
    if (const auto* lost = std::get_if<MonitorLost>(&action)) {
      {
        std::lock_guard lock(ctx.core.recorder->mutex);
        recorder::stop_source(ctx.core.recorder->recorder, lost->source_id);
      }
      auto entry = entry_of(lost->source_id);
      entry->lost = true;
      rehook::emit_source_event(ctx.events, rehook::kSourceDown, entry->source_id, entry->name);
      rehook::emit_warning(
          ctx.events, kKindSourceLost,
          fmt::format("Monitor \"{}\" was disconnected — recording of it is paused and will resume "
                      "automatically when it returns. Footage up to this point is saved.",
                      entry->name));
      VLOG_FIELDS(velto_log::Level::Warn, kLogTarget, VLOG_FIELD_LIST(field("source_id", entry->source_id)),
                  "monitor watcher: monitor lost");
      continue;
    }
    const auto& id = std::get<MonitorReturned>(action).source_id;
    const auto start_seq =
        rehook::next_segment_number(pipeline::index_path(pipeline::session_layout(root, session_id), id));
    auto entry = entry_of(id);
    velto_base::Result<bool> relaunched = false;
    const auto presence = entry == watch.end() ? Presence{} : monitor_present(*entry, live);
    if (!presence.present) {
      relaunched = velto_base::fail("returned panel could not be re-identified");
    } else {
      if (presence.index != entry->index) {
        VLOG_FIELDS(
            velto_log::Level::Info, kLogTarget,
            VLOG_FIELD_LIST(field("source_id", id), field("old", entry->index), field("new", presence.index)),
            "monitor watcher: panel returned at new index — following it");
      }
      relaunched = relaunch_monitor(state, id, presence.index, start_seq);
    }
    if (!relaunched) {
      VLOG_FIELDS(velto_log::Level::Warn, kLogTarget, VLOG_FIELD_LIST(field("source_id", id)),
                  "monitor watcher: relaunch failed (will retry): {:#}", relaunched.error());
      continue;
    }
    if (!*relaunched) continue;  // recording stopped meanwhile
    entry->lost = false;
    rehook::emit_source_event(ctx.events, rehook::kSourceRestored, id, entry->name);
    VLOG_FIELDS(velto_log::Level::Info, kLogTarget,
                VLOG_FIELD_LIST(field("source_id", id), field("start_seq", start_seq)),
                "monitor watcher: monitor returned, capture relaunched");
  }
  rehook::set_monitor_watch(ctx.watch, std::move(watch));
}

}  // namespace app::watchdog
