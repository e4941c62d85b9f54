#include "app/setup.hpp"

#include <algorithm>
#include <cstdlib>

#include "app/core_threads.hpp"
#include "app/health_tick.hpp"
#include "app/shutdown.hpp"
#include "app/sleep_wake.hpp"
#include "app/state.hpp"
#include "health/subscriber.hpp"
#include "pipeline/pipeline_status.hpp"
#include "qz_core/store/settings.hpp"
#include "qz_report/diagnostics/diagnostics.hpp"
#include "qz_telemetry/sender/sender.hpp"
#include "shell/icon/image.hpp"
#include "shell/window_fit/window_fit.hpp"
#include "velto_json/writer.hpp"
#include "velto_log/log.hpp"

namespace app {
namespace {
constexpr const char* kTarget = "app::setup";

// Test-kit builds run the telemetry tasks' periods and the sender's request limit faster by the
// divisor VELTO_TEST_TELEMETRY_SPEEDUP (a whole number from 1 to 1000), so a test can watch the
// program's own sender through several ticks.
void speed_up_telemetry([[maybe_unused]] qz_telemetry::sender::SenderOptions& sender,
                        [[maybe_unused]] qz_telemetry::sender::HeartbeatOptions& heartbeat) {
#if VELTO_TEST_KIT
  const char* text = std::getenv("VELTO_TEST_TELEMETRY_SPEEDUP");
  if (text == nullptr) return;
  char* end = nullptr;
  const long divisor = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || divisor < 1 || divisor > 1000) return;
  sender.period /= divisor;
  sender.request_limit /= divisor;
  heartbeat.period /= divisor;
#endif
}
}  // namespace

shell::tray::TrayConfig tray_config(AppHandle& handle) {
  return {"main",
          "velto",
          shell::icon::default_window_icon(),
          {{"show", "Open Velto"}, {"quit", "Quit"}},
          [&handle](const std::string& id) { shell::handlers::on_tray_menu_event(handle.handlers, id); }};
}

velto_base::Status bind_marker_hotkey(AppHandle& handle, const std::string& accelerator) {
  if (!handle.shortcuts) return velto_base::fail("the shortcut service is not available");
  return handle.shortcuts->register_shortcut(accelerator,
                                             [&handle](const shell::global_shortcut::ShortcutEvent& e) {
                                               shell::handlers::on_marker_hotkey(handle.handlers, e);
                                             });
}

void register_marker_hotkey(AppHandle& handle, const std::string& hotkey) {
  if (hotkey.empty()) {
    VLOG_INFO(kTarget, "startup: marker hotkey disabled in Settings; not registering");
    return;
  }
  if (auto st = bind_marker_hotkey(handle, hotkey); !st) {
    VLOG_WARN(kTarget,
              "startup: marker hotkey {} failed to register ({}); marking disabled until changed in Settings",
              hotkey, st.error().message());
  }
}

qz_core::api::ServiceInputs api_inputs(AppHandle& handle, const AppState& state,
                                       const std::filesystem::path& data_root) {
  qz_core::api::ServiceInputs in;
  // Its warnings come once, at its start: held for the pages that start later.
  in.events = rehook::holding_warnings(
      [&handle](std::string_view event, const velto_json::Value& payload) {
        return handle.emit(event, velto_json::to_string(payload));
      },
      state.held_warnings);
  in.data_dir = data_root;
  in.clips_root = state.core.clips_dir;
  in.token = state.core.api_token;
  in.engine = state.core.engine;
  in.store = state.core.store;
  in.footage = state.live_sources;
  // The core's own timing, so that a settings save reaches the next clip job.
  in.clip_timing = state.core.clip_timing;
  in.inflight = state.core.inflight;
  return in;
}

commands::RecordingContext recording_context(AppHandle& handle, const AppState& state) {
  commands::RecordingContext ctx;
  ctx.core = state.core;
  ctx.live = state.live_sources;
  ctx.watch = state.watch;
  ctx.auto_start_armed = state.auto_start_armed;
  ctx.held_warnings = state.held_warnings;
  ctx.events = [&handle](std::string_view event, const velto_json::Value& payload) {
    return handle.emit(event, velto_json::to_string(payload));
  };
  return ctx;
}

commands::RecordingServices recording_services(AppHandle& handle) {
  commands::RecordingServices services;
  services.unregister_shortcuts = [&handle]() -> velto_base::Status {
    if (!handle.shortcuts) return velto_base::fail("the shortcut service is not available");
    return handle.shortcuts->unregister_all();
  };
  services.register_marker_hotkey = [&handle](const std::string& accelerator) {
    return bind_marker_hotkey(handle, accelerator);
  };
  services.health_recording_started = [&handle](std::size_t sources) {
    tick_health(handle, health::RecordingStarted{sources});
  };
  services.health_user_stopped = [&handle] { tick_health(handle, health::RecordingStopped{}); };
  services.restart = [&handle] {
    handle.restart_requested = true;
    handle.loop->request_exit(0);
  };
  return services;
}

watchdog::WatchdogEnv watchdog_env(AppHandle& handle, const AppState& state) {
  watchdog::WatchdogEnv env;
  env.ctx = recording_context(handle, state);
  // A re-hook that left nothing recording ended recording without the user.
  env.recording_stopped = [&handle] { tick_health(handle, health::RecordingLost{}); };
  // The watch-set start began recording without the user.
  env.auto_resumed = [&handle](std::size_t resumed) {
    tick_health(handle, health::RecordingStarted{resumed});
  };
  return env;
}

pipeline::LoopEnv pipeline_env(AppHandle& handle, const AppState& state) {
  pipeline::LoopEnv env;
  env.ctx = recording_context(handle, state);
  env.health = [&handle](const health::HealthEvent& e) { tick_health(handle, e); };
  return env;
}

namespace {
// The watchdog ends first, so that no cycle relaunches a source while recording stops. Its wait
// is part of the stop's bound, and leaves the stop at least half of what is left.
shutdown::BeforeStop stop_background(AppHandle& handle) {
  return [&handle](std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    handle.background.stop(std::clamp(left / 2, std::chrono::milliseconds(0), kWatchdogStopBound));
  };
}
}  // namespace

void end_session_once(AppHandle& handle, const AppState& state, const RunFiles& files) {
  if (handle.session_ended.exchange(true)) return;
  shutdown::end_session(state, files, stop_background(handle));
}

void exit_sequence_once(AppHandle& handle, const AppState& state) {
  if (handle.exit_sequence_run.exchange(true)) return;
  shutdown::exit_sequence(state, stop_background(handle));
}

qz_recorder::power::PowerCallbacks power_callbacks(AppHandle& handle, std::shared_ptr<const AppState> state,
                                                   RunFiles files) {
  qz_recorder::power::PowerCallbacks callbacks;
  callbacks.on_suspend = [recorder = state->core.recorder] {
    if (recorder) on_suspend(*recorder);
  };
  callbacks.on_resume = [&handle, state] {
    on_resume(
        *state,
        [&handle](std::string_view event, const velto_json::Value& payload) {
          return handle.emit(event, velto_json::to_string(payload));
        },
        velto_time::Instant::now());
  };
  callbacks.on_end_session = [&handle, state, files = std::move(files)] {
    end_session_once(handle, *state, files);
  };
  callbacks.on_query_end_session = [state] { return shutdown::block_reason(*state); };
  return callbacks;
}

velto_base::Status setup(AppHandle& handle, SetupInputs inputs) {
  auto tray = inputs.open_tray(tray_config(handle));
  if (!tray) return velto_base::fail(tray.error());
  handle.set_tray(std::move(*tray));

  auto state = handle.managed.get<AppState>();
  if (!state) return velto_base::fail("AppState is not managed");
  auto settings = qz_core::settings::default_settings();
  if (state->core.store) {
    if (auto stored = qz_core::store::load_settings(*state->core.store)) settings = std::move(*stored);
  }
  register_marker_hotkey(handle, settings.tag_hotkey);

  handle.background.keep_watchdog(inputs.spawn_watchdog(watchdog_env(handle, *state)));

  // Subscribes when it first runs: a status published before that is not seen.
  if (handle.runtime) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    health::spawn_clip_status_subscriber(
        handle.runtime->executor(), [&handle](const health::HealthEvent& e) { tick_health(handle, e); },
        stop);
    handle.background.keep_clip_subscriber(std::move(stop));
  }

  if (inputs.pipeline_events) {
    VELTO_TRY(inputs.spawn_pipeline_status(std::move(*inputs.pipeline_events), pipeline_env(handle, *state)));
  }

  if (auto st = inputs.spawn_power_listener(power_callbacks(handle, state, inputs.run_files)); !st) {
    VLOG_WARN(kTarget, "power listener failed to start; sleep/wake will not suspend/resume recording: {:#}",
              st.error());
  }

  if (state->core.store) VELTO_TRY(spawn_api_thread(api_inputs(handle, *state, inputs.data_root)));

  qz_report::diagnostics::start_outbox_drain(qz_report::diagnostics::upload_config(),
                                             [&handle](std::function<void()> task) {
                                               // Its uploads wait on the network.
                                               if (handle.runtime)
                                                 handle.runtime->spawn_blocking(std::move(task));
                                             });

  // The scope holds folders that exist; on a first start the clips folder is not there yet.
  const auto& clips = state->core.clips_dir;
  std::error_code ec;
  if (!clips.empty()) std::filesystem::create_directories(clips, ec);
  if (auto st = handle.media_scope->allow_folder(clips); !st) {
    VLOG_WARN(
        kTarget,
        "storage: could not extend asset scope to {} ({}); clips on the configured path may not play back",
        clips.string(), st.error().message());
  }

  if (handle.runtime) {
    qz_telemetry::sender::SenderOptions sender;
    sender.blocking = handle.runtime->blocking();
    qz_telemetry::sender::HeartbeatOptions heartbeat;
    speed_up_telemetry(sender, heartbeat);
    handle.background.keep_telemetry(qz_telemetry::sender::start_tasks(
        handle.runtime->executor(), [state] { return state->recording_active(); },
        qz_telemetry::sender::upload_config(), std::move(sender), std::move(heartbeat)));
  }

  if (auto main = handle.windows.get(shell::handlers::kMainWindow)) shell::window_fit::fit_main_window(*main);
  return {};
}

}  // namespace app
