#pragma once

#include "watchdog/watchdog.hpp"

// The one automatic start of a run: when nothing records, the trader's watch set (the favourites
// and the sources of the last recording) is recorded as soon as part of it can be found, unless a
// start of recording happened earlier in the run.
namespace app::watchdog {

void auto_start(WatchdogState& state);

}  // namespace app::watchdog
