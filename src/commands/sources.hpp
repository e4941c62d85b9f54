#pragma once

// The record view's live listings (monitors in desk reading order, windows as the platform lists
// them, each with the nickname the trader gave it) and the resume of the last session's sources.

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "capture_layer/display.hpp"
#include "commands/door.hpp"
#include "commands/start_sources.hpp"
#include "qz_core/monitor_order.hpp"
#include "qz_core/settings/settings.hpp"
#include "rehook/events.hpp"
#include "shell/webview/webview.hpp"
#include "shell/window/window.hpp"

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

// The answer of desktop_capture: what this desktop cannot record or do, for the Record tab and
// Settings: {"windows_unavailable": text or null, "notes": [text...], "hotkey_note": text or null}.
// The notes name each source whose saved screen-sharing permission the desktop asked for again.
std::string desktop_capture_json(const RecordingContext& ctx);

// Binds list_monitors, list_windows, source_order, desktop_capture and auto_resume.
void bind_source_commands(Door& door, std::shared_ptr<const RecordingContext> ctx);

inline constexpr std::chrono::milliseconds kIdentifyDisplayTime{2500};

// What the identify overlays need of the shell: the window list they join (so events reach
// them too) and the main view's page, which they show without its command bridge.
struct OverlayHost {
  std::shared_ptr<const RecordingContext> recording;  // the live monitors
  shell::window::Registry* windows = nullptr;
  shell::webview::WebViewConfig page;
  // How long they stay, counted from just before identify_monitors answers.
  std::chrono::milliseconds display_time = kIdentifyDisplayTime;
};

// The number each monitor shows: its place in plain reading order (the saved desk order is not
// used), from 1.
std::vector<qz_core::monitor_order::MonitorOrdinal> identify_reading_order(
    const std::vector<capture_layer::MonitorInfo>& monitors);

// Opens the overlay "identify-{index}" over `monitor`, showing `n`.
velto_base::Status open_identify_overlay(const OverlayHost& host, const capture_layer::MonitorInfo& monitor,
                                         std::uint64_t n);

// Closes every overlay window, whichever call opened it.
void close_identify_overlays(const OverlayHost& host);

// The body of identify_monitors: the earlier overlays closed, one per live monitor opened (a
// failed one only warns) and all of them closed after the display time by a main-loop timer.
// Fails only when the monitors cannot be listed.
velto_base::Status identify_monitors(const std::shared_ptr<const OverlayHost>& host);

// Binds identify_monitors.
void bind_identify_commands(Door& door, std::shared_ptr<const OverlayHost> host);

}  // namespace app::commands
