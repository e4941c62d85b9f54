#pragma once

#include <functional>
#include <memory>

#include "commands/start_sources.hpp"
#include "health/health.hpp"
#include "qz_recorder/pipeline/status.hpp"
#include "velto_base/error.hpp"
#include "velto_time/time.hpp"

// The pipeline-status loop: turns the captures' trouble reports (drive low, drive full, a capture
// or a track that stopped) into the application's reactions: stopping the source or the whole
// recording, marking sources lost for the watchers, events to the page, the log and the health
// mark.
namespace app::pipeline {

// "screen-permission-lost:", "user-stopped-capture:", "stream-stopped:" and the rest, by the
// reason's first bytes.
enum class StopClass : std::uint8_t { PermissionLost, UserStopped, Recoverable, TrackLoss };
StopClass classify(std::string_view reason);

// What the loop reaches: the recorder, the live sources, the watch lists, the journal store and
// the page's events of the context, and the health tick.
struct LoopEnv {
  commands::RecordingContext ctx;
  std::function<void(const health::HealthEvent&)> health;
  std::function<velto_time::Instant()> now;  // UTC, for the lost marks; empty: the system clock
};

// One report, handled to the end.
void handle_event(const LoopEnv& env, const qz_recorder::pipeline::PipelineEvent& event);

// Handles the reports in order of arrival until every sender is gone.
void pipeline_status_loop(qz_recorder::pipeline::PipelineEventReceiver receiver, LoopEnv env);

// Runs the loop on a detached, unnamed thread ("failed to spawn thread" when it cannot start).
velto_base::Status spawn_pipeline_status_thread(qz_recorder::pipeline::PipelineEventReceiver receiver,
                                                LoopEnv env);

}  // namespace app::pipeline
