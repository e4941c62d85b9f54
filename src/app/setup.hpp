#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "app/app_handle.hpp"
#include "app/run_state.hpp"
#include "app/state.hpp"
#include "commands/recording.hpp"
#include "commands/start_sources.hpp"
#include "pipeline/pipeline_status.hpp"
#include "qz_core/api/service.hpp"
#include "qz_core/settings/settings.hpp"
#include "qz_recorder/pipeline/status.hpp"
#include "qz_recorder/power/power.hpp"
#include "shell/tray/tray.hpp"
#include "velto_base/error.hpp"
#include "watchdog/watchdog.hpp"

namespace app {

// What the setup closure holds, moved in by start-up.
struct SetupInputs {
  // The data root, for the local API's endpoint file.
  std::filesystem::path data_root;
  // The capture status reports, until the pipeline-status loop reads them.
  std::optional<qz_recorder::pipeline::PipelineEventReceiver> pipeline_events;
  // Opens the tray icon (the real one unless a test gives its own).
  std::function<velto_base::Result<std::unique_ptr<shell::tray::Tray>>(shell::tray::TrayConfig)> open_tray =
      shell::tray::open_tray;
  // Starts the pipeline-status loop's thread (the real one unless a test gives its own).
  std::function<velto_base::Status(qz_recorder::pipeline::PipelineEventReceiver, pipeline::LoopEnv)>
      spawn_pipeline_status = pipeline::spawn_pipeline_status_thread;
  // Starts the recording watchdog (the real thread unless a test gives its own).
  std::function<std::shared_ptr<watchdog::WatchdogControl>(watchdog::WatchdogEnv)> spawn_watchdog =
      watchdog::spawn_watchdog;
  // The run's files, which the end of the session marks clean.
  RunFiles run_files;
  // Starts the power and session-end listener (the real one unless a test gives its own).
  std::function<velto_base::Status(qz_recorder::power::PowerCallbacks)> spawn_power_listener =
      [](qz_recorder::power::PowerCallbacks callbacks) {
        return qz_recorder::power::spawn_listener(std::move(callbacks));
      };
};

// The tray icon "main" with "Open Velto" above "Quit", the default window icon, no tooltip.
shell::tray::TrayConfig tray_config(AppHandle& handle);

// Registers `accelerator` with the marker hotkey's handler (the shell's, which drops a marker).
velto_base::Status bind_marker_hotkey(AppHandle& handle, const std::string& accelerator);

// Registers `hotkey` (the stored marker hotkey) with the marker body as its handler; the empty
// text registers nothing. Logs either way; never fails start-up.
void register_marker_hotkey(AppHandle& handle, const std::string& hotkey);

// The recording commands' view of the state: its core handle, live sources, watch lists and
// auto-start flag, and the page's events.
commands::RecordingContext recording_context(AppHandle& handle, const AppState& state);

// The shell services the recording commands reach: the global shortcuts (taken away and given
// back around the hotkey capture) and the restart, which ends the loop along the ordinary exit
// and leaves `restart_requested` set for start-up to start the program again.
commands::RecordingServices recording_services(AppHandle& handle);

// What the local API thread is given: the core handle's shared members, the live sources, the
// data root and the page's events.
qz_core::api::ServiceInputs api_inputs(AppHandle& handle, const AppState& state,
                                       const std::filesystem::path& data_root);

// What the recording watchdog reaches: the state's core handle, live sources, watch lists and
// auto-start flag, and the page's events; the real platform otherwise.
watchdog::WatchdogEnv watchdog_env(AppHandle& handle, const AppState& state);

// The end of the session, once per run whichever announces it first (the power listener or a
// terminate or hang-up signal): the watchdog stopped and recording stopped, both within 4 s, the
// run marked clean.
void end_session_once(AppHandle& handle, const AppState& state, const RunFiles& files);

// The orderly exit, once per run whichever road asks first (the loop's exit request, the update's
// before-exit hook, a loop that never takes the request): the watchdog stopped and recording
// stopped, both within 5 s, then the clip jobs' wait.
void exit_sequence_once(AppHandle& handle, const AppState& state);

// What the power listener calls: sleep stops the captures, wake relaunches them, the session's end
// runs `end_session_once`, and the block reason is there while recording.
qz_recorder::power::PowerCallbacks power_callbacks(AppHandle& handle, std::shared_ptr<const AppState> state,
                                                   RunFiles files);

// What the pipeline-status loop reaches: the state's recording members, the page's events and
// the health tick.
pipeline::LoopEnv pipeline_env(AppHandle& handle, const AppState& state);

// Runs once on the loop's first turn: completes the shell around the main window and starts the
// background activities. Only the tray steps (and a failed thread start) fail it.
velto_base::Status setup(AppHandle& handle, SetupInputs inputs);

}  // namespace app
