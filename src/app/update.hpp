#pragma once

// Installing an update: the orderly exit that runs before the new version takes over, and the
// update command's services.

#include <memory>

#include "app/app_handle.hpp"
#include "app/run_state.hpp"
#include "app/state.hpp"
#include "commands/update.hpp"

namespace app::update {

// The before-exit hook: the exit sequence (recording stopped, clip jobs waited for), the run
// marked clean, the window geometry saved.
void restart_for_update(AppHandle& handle, const AppState& state, const RunFiles& files);

// A start of the installed version that failed leaves no program running: a crash record in the
// data folder, so the next start tells the user. Failures of its own are dropped.
void record_failed_restart(const RunFiles& files, const velto_base::Error& error);

// The update command's context: this build's update service, the hook above, the page's events
// and the restart of the program.
std::shared_ptr<commands::UpdateContext> update_context(AppHandle& handle, std::shared_ptr<AppState> state,
                                                        const RunFiles& files, std::string version);

}  // namespace app::update
