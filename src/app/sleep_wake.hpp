#pragma once

#include <chrono>
#include <string_view>

#include "app/state.hpp"
#include "rehook/events.hpp"
#include "velto_time/time.hpp"

// What sleep and wake do to a recording: before sleep every capture is stopped so its open segment
// is finished; after wake the captures stopped that way start again in the same session, each
// continuing its segment numbers. Both run on the power listener's thread.
namespace app {

inline constexpr std::string_view kWakeWarning =
    "Some sources did not resume after wake — Velto keeps trying to reconnect them. Footage up to the "
    "sleep is saved.";

// How long either waits for the recorder: a stop that holds it longer (one stuck in stop_all) is
// ending the captures already, and the listener must go on to hear the wake and the session's end.
inline constexpr std::chrono::seconds kPowerRecorderWait{3};

// While anything records: stops every capture and marks it Suspended; idle: nothing at all.
void on_suspend(recorder::SharedRecorder& shared);

// Relaunches the Suspended sources; the ones that fail are logged, marked lost in the watch lists
// (so the watchers retry them) and named to the page once by a "source-lost" warning.
void on_resume(const AppState& state, const rehook::EventSink& events, const velto_time::Instant& now);

}  // namespace app
