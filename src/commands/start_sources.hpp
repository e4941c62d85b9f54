#pragma once

#include <atomic>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/core_handle.hpp"
#include "core/live_sources.hpp"
#include "recorder/recorder.hpp"
#include "rehook/events.hpp"
#include "rehook/watch_lists.hpp"
#include "velto_base/error.hpp"

// The one way recording starts, and the stop of recording that undoes it.
namespace app::commands {

// What starting and stopping recording reach: the application state's members.
struct RecordingContext {
  core::CoreHandle core;
  std::shared_ptr<core::LiveSources> live = std::make_shared<core::LiveSources>();
  rehook::WatchLists watch = rehook::new_watch_lists();
  std::shared_ptr<std::atomic<bool>> auto_start_armed = std::make_shared<std::atomic<bool>>(true);
  rehook::EventSink events;
  recorder::LaunchServices launch;  // empty members: the real platform
  std::shared_ptr<const rehook::HeldWarnings> held_warnings = std::make_shared<rehook::HeldWarnings>();
};

// The displays of the context's launch services (the real ones when it has none).
velto_base::Result<std::unique_ptr<capture_layer::Displays>> displays_of(const RecordingContext& ctx);

// "disk-low", "no-hw-encoder" or "source-lost" for a video launch's failure text.
std::string_view launch_warning_kind(std::string_view failure);

// Starts the requested video sources (audio tracks come from the settings only) as one recording
// in a new session; answers the ids started, in launch order. A video failure stops what started
// and fails with its text (after a "recording://warning"); a failed audio track only warns.
// Refusals: "recording already in progress", "recording was stopped during startup".
velto_base::Result<std::vector<std::string>> start_sources(const RecordingContext& ctx,
                                                           std::span<const std::string> requested);

// Stops every source (each last segment finished and indexed) and empties the live-source list
// and the watch lists.
void stop_recording(const RecordingContext& ctx);

}  // namespace app::commands
