#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "app/run_state.hpp"
#include "core/core_handle.hpp"
#include "core/live_sources.hpp"
#include "health/health.hpp"
#include "qz_report/prompt/prompt.hpp"
#include "rehook/events.hpp"
#include "rehook/watch_lists.hpp"

namespace app {

// What a test of recording found. Busy: the recorder's lock stayed held until the test's
// deadline, by a stop or a launch still under way, so what the sources are doing is not known.
enum class RecordingTest { Idle, Active, Busy };

// How long recording_active() waits for the recorder's lock.
inline constexpr std::chrono::milliseconds kRecorderTestWait{500};

// The running application's shared state: one instance, built by start-up and kept in the
// shell's managed-state store for the life of the process. Each member carries its own lock.
struct AppState {
  core::CoreHandle core;
  std::shared_ptr<core::LiveSources> live_sources = std::make_shared<core::LiveSources>();
  // The window re-hook targets and the monitor watch list, each behind its own mutex.
  rehook::WatchLists watch = rehook::new_watch_lists();
  // Cleared at the first start of recording of this run; the re-hook watcher's automatic start
  // acts only while it is set.
  std::shared_ptr<std::atomic<bool>> auto_start_armed = std::make_shared<std::atomic<bool>>(true);
  // The warnings that stay open for the run (the local API's), for a page that starts later.
  std::shared_ptr<rehook::HeldWarnings> held_warnings = std::make_shared<rehook::HeldWarnings>();

  // Filled by start-up; taken out (at most once) by the crash-report commands.
  qz_report::prompt::PreviousRunSlot previous_run;

  // The tray's health mark; written by the health tick only.
  health::HealthCell health;

  // Whether any source is Starting or Running, waiting for the recorder's lock until `deadline`
  // at most; Idle without a recorder.
  RecordingTest test_recording(std::chrono::steady_clock::time_point deadline) const;
  // The same within kRecorderTestWait; a busy recorder counts as recording (its stop is still
  // saving), so a stuck stop never blocks the callers (the shutdown-block reason, the power
  // listener, telemetry).
  bool recording_active() const;
};

}  // namespace app
