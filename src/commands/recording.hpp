#pragma once

// The commands that start and stop recording, ask whether it runs, list the microphones, drop a
// marker, and take the marker hotkey away and give it back.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "capture_layer/display.hpp"
#include "commands/door.hpp"
#include "commands/start_sources.hpp"
#include "qz_core/settings/settings.hpp"
#include "qz_core/store/markers.hpp"
#include "qz_recorder/audio/devices.hpp"
#include "velto_base/error.hpp"

namespace app::commands {

// What the recording commands reach besides the recording state; empty members do nothing
// (the health ticks) or fail (the shortcut service, the restart).
struct RecordingServices {
  std::function<void(std::size_t sources)> health_recording_started;
  std::function<void()> health_user_stopped;
  std::function<velto_base::Status()> unregister_shortcuts;
  // Registers the combination with the marker hotkey's handler.
  std::function<velto_base::Status(const std::string& accelerator)> register_marker_hotkey;
  // Empty: the sound server's list.
  std::function<velto_base::Result<std::vector<qz_recorder::audio::capture::AudioInputDevice>>()>
      list_input_devices;
  // Asks the shell to restart the process.
  std::function<void()> restart;
};

// The screen sources of a started recording as the next start remembers them (audio ids and ids
// that do not parse add nothing; a window that is not live adds nothing).
std::vector<qz_core::settings::SavedSource> resume_list(
    const std::vector<std::string>& requested, const std::vector<capture_layer::MonitorInfo>& monitors,
    const std::vector<capture_layer::WindowInfo>& windows);

// The body of drop_marker, also the marker hotkey's handler.
velto_base::Result<qz_core::store::Marker> drop_marker(const RecordingContext& ctx);

// Binds start_recording, stop_recording, recording_active, open_warnings,
// list_audio_input_devices, drop_marker, suspend_marker_hotkey, resume_marker_hotkey and
// restart_app.
void bind_recording_commands(Door& door, std::shared_ptr<const RecordingContext> ctx,
                             RecordingServices services);

}  // namespace app::commands
