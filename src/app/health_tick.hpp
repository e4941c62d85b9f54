#pragma once

#include "app/app_handle.hpp"
#include "app/state.hpp"
#include "health/health.hpp"

namespace app {

// The health tick's view of the program: the state's health cell, the recording-flag hook, the
// desktop notices, the tray icon "main" and the default window icon.
health::TickPort health_port(AppHandle& handle, AppState& state);

// The health tick with the managed state (nothing when no state is managed); any thread.
void tick_health(AppHandle& handle, const health::HealthEvent& event);

}  // namespace app
