#pragma once

// The record view's live listings (monitors in desk reading order, windows as the platform lists
// them, each with the nickname the trader gave it) and the resume of the last session's sources.

#include <memory>
#include <vector>

#include "capture_layer/display.hpp"
#include "commands/door.hpp"
#include "commands/start_sources.hpp"
#include "qz_core/settings/settings.hpp"
#include "rehook/events.hpp"

namespace app::commands {

// The rows of list_monitors and list_windows as JSON, in their answer order.
std::string monitor_list_json(const std::vector<capture_layer::MonitorInfo>& monitors,
                              const std::vector<qz_core::settings::SourceAlias>& aliases);
std::string window_list_json(const std::vector<capture_layer::WindowInfo>& windows,
                             const std::vector<qz_core::settings::SourceAlias>& aliases);

// The rows of source_order as JSON: the saved order first, then the other monitors in reading
// order, then the other windows in listing order.
std::string source_order_json(const std::vector<capture_layer::MonitorInfo>& monitors,
                              const std::vector<capture_layer::WindowInfo>& windows,
                              const std::vector<qz_core::settings::SourceOrderEntry>& saved);

// The body of auto_resume: the saved sources of the last recording started again when that is
// wanted and nothing records; fails only when the settings or the live lists cannot be read.
velto_base::Result<rehook::AutoResumeResult> auto_resume(const RecordingContext& ctx);

// Binds list_monitors, list_windows, source_order and auto_resume.
void bind_source_commands(Door& door, std::shared_ptr<const RecordingContext> ctx);

}  // namespace app::commands
