#include "watchdog/watchdog.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "qz_core/store/settings.hpp"
#include "qz_recorder/footage_layout.hpp"
#include "rehook/events.hpp"
#include "resume/resume.hpp"
#include "velto_base/thread.hpp"
#include "velto_log/log.hpp"
#include "watchdog/audio_watch.hpp"
#include "watchdog/auto_start.hpp"
#include "watchdog/monitor_watch.hpp"

namespace app::watchdog {
namespace {

constexpr const char* kLogTarget = "app_lib::rehook";
namespace pipeline = qz_recorder::pipeline;
using velto_log::field;

constexpr std::chrono::seconds kFallbackStallLimit{16};

std::string_view kind_of(StallWarning w) {
  return w == StallWarning::Minimized ? kKindMinimized : kKindStalled;
}

void emit_cleared(const rehook::EventSink& events, std::string_view kind) {
  if (!events) return;
  (void)events(rehook::kWarningCleared, rehook::to_json(rehook::WarningClearedPayload{std::string(kind)}));
}

velto_time::Instant now_of(const WatchdogState& state) {
  return state.env.now ? state.env.now() : velto_time::Instant::now();
}

// Starting or Running sources under the recorder lock; none without a recorder.
bool any_active(const WatchdogState& state) {
  const auto& shared = state.env.ctx.core.recorder;
  if (!shared) return false;
  std::lock_guard lock(shared->mutex);
  return recorder::recording_active(shared->recorder);
}

std::string join_ids(std::span<const std::string> ids) {
  return fmt::format("[{}]", fmt::join(ids, ", "));
}

void raise_warning(const WatchdogState& state, StallWarning warning, std::chrono::seconds limit,
                   std::span<const std::string> labels, std::span<const std::string> stale) {
  const auto detail = stall_warning_text(warning == StallWarning::Stalled, labels);
  VLOG_FIELDS(velto_log::Level::Warn, kLogTarget,
              VLOG_FIELD_LIST(field("kind", kind_of(warning)), field("stale", join_ids(stale))),
              "recording watchdog: active but a source finalized nothing in >{}s — {}", limit.count(),
              detail);
  rehook::emit_warning(state.env.ctx.events, kind_of(warning), detail);
}

// The error and each of its causes, joined with ": ".
std::string chain_text(const velto_base::Error& error) {
  return fmt::format("{:#}", error);
}

}  // namespace

// ---- The stall check's parts -------------------------------------------------------------

std::vector<WriteTime> source_write_times(std::span<const qz_core::footage::SessionSource> live) {
  std::vector<WriteTime> out;
  for (const auto& source : live) {
    std::error_code ec;
    const auto written = std::filesystem::last_write_time(source.index_path, ec);
    if (ec) continue;
    const auto sys = std::chrono::file_clock::to_sys(written);
    out.push_back(
        {source.source_id, velto_time::Instant::from_sys(
                               std::chrono::time_point_cast<std::chrono::system_clock::duration>(sys))});
  }
  return out;
}

std::chrono::seconds stall_limit(std::int64_t segment_secs) {
  return std::chrono::seconds(3 * std::max<std::int64_t>(segment_secs, 1) + 4);
}

std::vector<std::string> stalled_source_ids(std::span<const WriteTime> times, const velto_time::Instant& now,
                                            std::chrono::seconds limit) {
  std::vector<std::string> out;
  for (const auto& t : times) {
    if (t.time > now) continue;
    if (velto_time::difference(t.time, now) > limit) out.push_back(t.source_id);
  }
  return out;
}

Classified minimized_sources(std::span<const std::string> stalled,
                             std::span<const rehook::WindowTarget> targets,
                             capture_layer::Displays& displays) {
  Classified out;
  for (const auto& id : stalled) {
    const auto it = std::find_if(targets.begin(), targets.end(),
                                 [&](const rehook::WindowTarget& t) { return t.source_id == id; });
    if (it == targets.end()) {
      out.marks.push_back(StallMark::NotAWindow);
    } else if (std::holds_alternative<rehook::TargetActive>(it->state) && displays.is_minimized(it->hwnd)) {
      out.marks.push_back(StallMark::MinimizedWindow);
      out.labels.push_back(it->label);
    } else {
      out.marks.push_back(StallMark::WindowNotMinimized);
    }
  }
  return out;
}

std::string stall_warning_text(bool stalled, std::span<const std::string> labels) {
  if (stalled) {
    return "Recording may have stopped — no footage has been written recently. Check disk space and that "
           "your "
           "captured screens are still present. Footage up to this point is saved.";
  }
  std::string who;
  switch (labels.size()) {
    case 0:
      who = "the window";
      break;
    case 1:
      who = labels[0];
      break;
    case 2:
      who = fmt::format("{} and {}", labels[0], labels[1]);
      break;
    default:
      who = fmt::format("{} windows", labels.size());
      break;
  }
  return fmt::format(
      "Not recording while minimized — Windows can't capture a minimized window. Restore {} to resume. "
      "Footage up "
      "to this point is saved.",
      who);
}

// ---- The re-hook planner -----------------------------------------------------------------

std::vector<RehookAction> plan_rehook(const velto_time::Instant& now,
                                      std::span<const rehook::WindowTarget> targets,
                                      std::span<const capture_layer::WindowInfo> live,
                                      std::chrono::seconds grace, std::uint32_t miss_threshold) {
  std::vector<RehookAction> actions;
  resume::TakenHandles taken;
  for (const auto& t : targets) {
    if (std::holds_alternative<rehook::TargetActive>(t.state)) taken.insert(t.hwnd);
  }
  for (const auto& t : targets) {
    if (std::holds_alternative<rehook::TargetActive>(t.state) && t.misses >= miss_threshold)
      actions.emplace_back(MarkLost{t.source_id});
  }
  for (const auto& t : targets) {
    const auto* lost = std::get_if<rehook::TargetLost>(&t.state);
    if (!lost) continue;
    if (velto_time::difference(lost->since, now) > grace) {
      actions.emplace_back(GiveUp{t.source_id});
      continue;
    }
    if (auto hwnd = resume::best_window_match(t.process_name, t.title, live, taken)) {
      taken.insert(*hwnd);
      actions.emplace_back(Reconnect{t.source_id, *hwnd});
    }
  }
  return actions;
}

// ---- The loop ----------------------------------------------------------------------------

WatchdogState watchdog_state_new(WatchdogEnv env) {
  WatchdogState state;
  state.env = std::move(env);
  return state;
}

capture_layer::Displays* displays_of(WatchdogState& state) {
  if (state.displays) return state.displays.get();
  const auto& open = state.env.ctx.launch.open_displays;
  auto opened = open ? open() : capture_layer::open_displays();
  if (!opened) {
    VLOG_FIELDS(velto_log::Level::Debug, kLogTarget,
                VLOG_FIELD_LIST(field("error", chain_text(opened.error()))),
                "recording watchdog: displays unavailable");
    return nullptr;
  }
  state.displays = std::shared_ptr<capture_layer::Displays>(std::move(*opened));
  return state.displays.get();
}

void stall_check(WatchdogState& state) {
  const auto& ctx = state.env.ctx;
  const auto live = ctx.live ? ctx.live->sources() : std::vector<qz_core::footage::SessionSource>{};
  const auto times = source_write_times(live);
  if (times.empty()) return;

  const auto limit =
      ctx.core.clip_timing ? stall_limit(ctx.core.clip_timing->get().segment_secs) : kFallbackStallLimit;
  const auto stalled = stalled_source_ids(times, now_of(state), limit);

  if (stalled.empty()) {
    state.stalled_cycles = 0;
    if (state.stall_warning) {
      const auto kind = kind_of(*state.stall_warning);
      state.stall_warning.reset();
      VLOG_FIELDS(velto_log::Level::Info, kLogTarget, VLOG_FIELD_LIST(field("kind", kind)),
                  "recording watchdog: writes resumed — clearing warning");
      emit_cleared(ctx.events, kind);
    }
    return;
  }

  const auto targets = rehook::window_targets(ctx.watch);
  Classified classified;
  if (auto* displays = displays_of(state)) {
    classified = minimized_sources(stalled, targets, *displays);
  } else {
    // Without the display nothing can be seen minimized.
    for (const auto& id : stalled) {
      const bool window = std::any_of(targets.begin(), targets.end(),
                                      [&](const rehook::WindowTarget& t) { return t.source_id == id; });
      classified.marks.push_back(window ? StallMark::WindowNotMinimized : StallMark::NotAWindow);
    }
  }
  const bool all_minimized = std::all_of(classified.marks.begin(), classified.marks.end(),
                                         [](StallMark m) { return m == StallMark::MinimizedWindow; });
  if (all_minimized) {
    state.stalled_cycles = 0;
    if (!state.stall_warning) {
      state.stall_warning = StallWarning::Minimized;
      raise_warning(state, StallWarning::Minimized, limit, classified.labels, stalled);
    }
    return;
  }
  if (state.stall_warning == StallWarning::Stalled) return;
  const auto before = state.stalled_cycles;
  if (state.stalled_cycles < UINT32_MAX) ++state.stalled_cycles;
  if (before == 0) return;
  const bool was_minimized = state.stall_warning == StallWarning::Minimized;
  state.stall_warning = StallWarning::Stalled;
  if (was_minimized) emit_cleared(ctx.events, kKindMinimized);
  raise_warning(state, StallWarning::Stalled, limit, classified.labels, stalled);
}

void window_rehook(WatchdogState& state) {
  const auto& ctx = state.env.ctx;
  auto targets = rehook::window_targets(ctx.watch);
  if (targets.empty()) return;

  std::optional<qz_core::settings::Settings> settings;
  if (state.env.load_settings) {
    if (auto s = state.env.load_settings()) settings = std::move(*s);
  } else if (ctx.core.store) {
    if (auto s = qz_core::store::load_settings(*ctx.core.store)) settings = std::move(*s);
  }
  if (settings && !settings->auto_rehook_enabled) {
    bool changed = false;
    for (auto& t : targets) {
      if (!std::holds_alternative<rehook::TargetLost>(t.state)) continue;
      t.state = rehook::TargetRemoved{};
      changed = true;
      rehook::emit_source_event(ctx.events, rehook::kSourceRemoved, t.source_id, t.label);
    }
    if (changed) rehook::set_window_targets(ctx.watch, std::move(targets));
    return;
  }

  if (!any_active(state)) return;

  auto* displays = displays_of(state);
  for (auto& t : targets) {
    if (!std::holds_alternative<rehook::TargetActive>(t.state)) continue;
    if (displays && displays->window_rect(t.hwnd)) {
      t.misses = 0;
    } else if (t.misses < UINT32_MAX) {
      ++t.misses;
    }
  }
  std::vector<capture_layer::WindowInfo> live;
  if (displays) {
    if (auto listed = displays->list_windows()) live = std::move(*listed);
  }
  const auto now = now_of(state);
  const auto actions = plan_rehook(now, targets, live);

  std::filesystem::path root;
  std::string session_id;
  {
    std::lock_guard lock(ctx.core.recorder->mutex);
    root = ctx.core.recorder->recorder.config.root;
    session_id = ctx.core.recorder->recorder.config.session_id;
  }

  auto target_of = [&](const std::string& id) -> rehook::WindowTarget& {
    return *std::find_if(targets.begin(), targets.end(),
                         [&](const rehook::WindowTarget& t) { return t.source_id == id; });
  };
  for (const auto& action : actions) {
    if (const auto* lost = std::get_if<MarkLost>(&action)) {
      {
        std::lock_guard lock(ctx.core.recorder->mutex);
        recorder::stop_source(ctx.core.recorder->recorder, lost->source_id);
      }
      auto& t = target_of(lost->source_id);
      t.state = rehook::TargetLost{now};
      rehook::emit_source_event(ctx.events, rehook::kSourceDown, t.source_id, t.label);
    } else if (const auto* give_up = std::get_if<GiveUp>(&action)) {
      auto& t = target_of(give_up->source_id);
      t.state = rehook::TargetRemoved{};
      rehook::emit_source_event(ctx.events, rehook::kSourceRemoved, t.source_id, t.label);
      VLOG_FIELDS(velto_log::Level::Warn, kLogTarget, VLOG_FIELD_LIST(field("source_id", t.source_id)),
                  "re-hook: gave up after grace");
    } else if (const auto* reconnect = std::get_if<Reconnect>(&action)) {
      const auto layout = pipeline::session_layout(root, session_id);
      const auto start_seq = rehook::next_segment_number(pipeline::index_path(layout, reconnect->source_id));
      const auto relaunched = recorder::relaunch_unlocked(
          *ctx.core.recorder, reconnect->source_id, recorder::SourceStatus::Lost,
          [&](const recorder::RecorderConfig& config) {
            return state.env.launch_window
                       ? state.env.launch_window(config, reconnect->source_id, reconnect->hwnd, start_seq)
                       : recorder::launch_window_capture(config, reconnect->source_id, reconnect->hwnd,
                                                         start_seq, ctx.launch);
          });
      if (!relaunched) {
        VLOG_FIELDS(velto_log::Level::Warn, kLogTarget,
                    VLOG_FIELD_LIST(field("source_id", reconnect->source_id)),
                    "re-hook relaunch failed (will retry): {}", chain_text(relaunched.error()));
        continue;
      }
      if (!*relaunched) continue;  // recording stopped meanwhile
      auto& t = target_of(reconnect->source_id);
      t.hwnd = reconnect->hwnd;
      t.misses = 0;
      t.state = rehook::TargetActive{};
      rehook::emit_source_event(ctx.events, rehook::kSourceRestored, t.source_id, t.label);
      VLOG_FIELDS(velto_log::Level::Info, kLogTarget,
                  VLOG_FIELD_LIST(field("source_id", t.source_id), field("hwnd", t.hwnd),
                                  field("start_seq", start_seq)),
                  "re-hook: reconnected window");
    }
  }
  rehook::set_window_targets(ctx.watch, std::move(targets));

  if (!actions.empty() && !any_active(state)) {
    if (ctx.events) (void)ctx.events(rehook::kStopped, velto_json::Value{});
    if (state.env.recording_stopped) state.env.recording_stopped();
  }
}

void run_cycle(WatchdogState& state) {
  monitor_watch_step(state);
  audio_watch_step(state);
  if (state.env.watchers) state.env.watchers(state);
  if (!any_active(state)) {
    state.stalled_cycles = 0;
    state.stall_warning.reset();
    if (state.env.auto_start) {
      state.env.auto_start(state);
    } else {
      auto_start(state);
    }
    return;
  }
  stall_check(state);
  window_rehook(state);
}

bool WatchdogControl::stop(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  stop_ = true;
  changed_.notify_all();
  return changed_.wait_for(lock, bound, [this] { return !in_cycle_; });
}

bool WatchdogControl::stop_requested() {
  std::lock_guard lock(mutex_);
  return stop_;
}

bool WatchdogControl::sleep(std::chrono::nanoseconds period) {
  std::unique_lock lock(mutex_);
  return !changed_.wait_for(lock, period, [this] { return stop_; });
}

bool WatchdogControl::begin_cycle() {
  std::lock_guard lock(mutex_);
  if (stop_) return false;
  in_cycle_ = true;
  return true;
}

void WatchdogControl::end_cycle() {
  std::lock_guard lock(mutex_);
  in_cycle_ = false;
  changed_.notify_all();
}

void watchdog_loop(WatchdogState state) {
  const auto control = state.control;
  for (;;) {
    if (state.env.sleep) {
      state.env.sleep(kCyclePeriod);
    } else if (!control->sleep(kCyclePeriod)) {
      break;
    }
    if (!control->begin_cycle()) break;
    run_cycle(state);
    control->end_cycle();
  }
  VLOG_INFO(kLogTarget, "recording watchdog: stopped");
}

std::shared_ptr<WatchdogControl> spawn_watchdog(WatchdogEnv env) {
  auto start = std::move(env.start_thread);
  if (!start)
    start = [](std::function<void()> body) { return velto_base::spawn_thread({}, std::move(body)); };
  auto state = watchdog_state_new(std::move(env));
  auto control = state.control;
  auto thread = start([state = std::make_shared<WatchdogState>(std::move(state))]() mutable {
    watchdog_loop(std::move(*state));
  });
  if (!thread) velto_base::panic(fmt::format("recording watchdog: {}", chain_text(thread.error())));
  thread->detach();
  return control;
}

}  // namespace app::watchdog
