#pragma once

#include <string>
#include <vector>

#include "app/app_handle.hpp"
#include "app/run_state.hpp"
#include "core/core_handle.hpp"
#include "qz_core/retention/retention.hpp"
#include "shell/app/event_loop.hpp"

namespace app {

// Saved and restored geometry: size, position and maximized state.
inline constexpr std::uint32_t kWindowStateFlags = 7;

// Brings the application up in order, hands the main thread to the event loop and returns the
// process's exit code when the loop ends. Fatal start-up failures are panics (exit code 101).
int run(const std::vector<std::string>& args);

// The loop's two exit events: an exit request runs the orderly exit; the exit marks the run
// clean. Every other event passes.
void on_run_event(AppHandle& handle, const RunFiles& files, const shell::app::RunEvent& event);

// Telemetry's consent at start: the stored telemetry_enabled; settings that cannot be read (or no
// journal) give none, since the user may have turned telemetry off.
bool telemetry_consent(const core::CoreHandle& core);

// The retention loop's inputs from the core handle: its sessions folder, a receiver of its policy
// channel, its engine, clip timing and recorder, and the journal's pending trades.
qz_core::retention::LoopInputs retention_inputs(const core::CoreHandle& core);

// Makes `folder` (and its missing parents) and leaves it to its owner alone (0700).
void make_private_folder(const std::filesystem::path& folder);

}  // namespace app
