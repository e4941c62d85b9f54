#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velto_base/error.hpp"

// Small queries on the audio endpoints: the default output, the microphones offered to the user,
// and whether a microphone can be opened now. Each query opens its own connection to the sound
// system and keeps nothing between calls.
namespace qz_recorder::audio::capture {

// One row of the microphone list.
struct AudioInputDevice {
  std::string id;    // the form in which a microphone is selected (mic_device_id)
  std::string name;  // the device's description, or "Microphone {n}" (its 1-based position)
  friend bool operator==(const AudioInputDevice&, const AudioInputDevice&) = default;
};

// A capture endpoint as the sound system lists it; either value may be unreadable.
struct CaptureEndpoint {
  std::optional<std::string> id;
  std::optional<std::string> name;
};

// One connection to the sound system (audio_pulse.cpp). Capture endpoints are the inputs that are
// present and enabled; the loopback of an output (a PulseAudio monitor) is never one.
class DeviceEnumerator {
 public:
  virtual ~DeviceEnumerator() = default;
  // The default output's id, or none.
  virtual std::optional<std::string> default_render_id() = 0;
  // Every capture endpoint, in the system's order.
  virtual velto_base::Result<std::vector<CaptureEndpoint>> capture_endpoints() = 0;
  // Whether `id` names a capture endpoint.
  virtual bool capture_endpoint_active(std::string_view id) = 0;
  // Whether the default input is a capture endpoint.
  virtual bool default_capture_present() = 0;
};

velto_base::Result<std::unique_ptr<DeviceEnumerator>> device_enumerator();

// The id of the current default output, or none (also when the query fails).
std::optional<std::string> default_device_id();
// The microphones; rows without an id are dropped, unreadable names become "Microphone {i + 1}".
velto_base::Result<std::vector<AudioInputDevice>> list_input_devices();
// With an id: that microphone is present and enabled; without one: a default microphone exists.
// False when the query fails.
bool device_available(const std::optional<std::string>& mic_device_id);

// The rows of the microphone list from what an enumerator lists.
std::vector<AudioInputDevice> input_device_rows(const std::vector<CaptureEndpoint>& endpoints);

}  // namespace qz_recorder::audio::capture
