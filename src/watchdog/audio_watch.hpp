#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "recorder/recorder.hpp"
#include "watchdog/watchdog.hpp"

// The audio watcher: a desktop-audio track follows the default output when it changes, and a lost
// track (desktop audio or microphone) is relaunched once its device is there again, continuing its
// footage at the next segment number.
namespace app::watchdog {

inline constexpr std::string_view kDesktopAudio = "audio-desktop";
inline constexpr std::string_view kMicrophone = "audio-mic";

enum class AudioAction : std::uint8_t { RehookDesktop, ReturnDesktop, ReturnMic };

std::string_view audio_action_name(AudioAction action);

// What one step sees of the sound system and the two tracks.
struct AudioView {
  std::optional<recorder::SourceStatus> desktop;
  std::optional<recorder::SourceStatus> mic;
  std::optional<std::string> current_render;     // the default output now
  std::optional<std::string> remembered_render;  // the default output of the last step
  bool mic_available = false;                    // asked only while the microphone is Lost
};

// In order: the desktop track moved to a new default output, or a lost desktop track brought back
// once there is a default output; then a lost microphone whose device is there.
std::vector<AudioAction> plan_audio(const AudioView& view);

// One step of the watcher, recording or not.
void audio_watch_step(WatchdogState& state);

}  // namespace app::watchdog
