#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/run_state.hpp"
#include "app/state.hpp"

namespace app::shutdown {

inline constexpr std::chrono::seconds kQuitStopBound{5};
inline constexpr std::chrono::seconds kClipWaitBound{10};
inline constexpr std::chrono::seconds kSessionEndStopBound{4};

// True while some source is Starting or Running (Lost and Suspended do not count), or while a
// stop or launch holds the recorder past a short wait.
bool recording_active(const AppState& state);

inline constexpr std::string_view kBlockReason = "Saving your recording…";

// The reason sleep and shutdown are held back: "Saving your recording…" while recording, else none.
std::optional<std::string> block_reason(const AppState& state);

// What runs on the caller's thread before the stop, inside its bound (the recording watchdog's
// stop), given the stop's deadline.
using BeforeStop = std::function<void(std::chrono::steady_clock::time_point deadline)>;

// Stops recording on a detached "quit-finalize" thread so every open segment is finalised (those
// finalised on one-off threads too), and waits for it until `bound` after the call at most,
// `before` included; a stop that takes longer goes on in the background.
void stop_recording_bounded(const AppState& state, std::chrono::seconds bound, const BeforeStop& before = {});

// The orderly exit: recording stopped within 5 s, then clip jobs in flight given 10 s (those
// still running stay 'pending' for the next start's sweep). Logs nothing when idle.
void exit_sequence(const AppState& state, const BeforeStop& before = {});

// The end of the session: recording stopped within 4 s, then the run marked clean.
void end_session(const AppState& state, const RunFiles& files, const BeforeStop& before = {});

}  // namespace app::shutdown
