#include "qz_recorder/audio/devices.hpp"

#include <fmt/format.h>

namespace qz_recorder::audio::capture {

std::vector<AudioInputDevice> input_device_rows(const std::vector<CaptureEndpoint>& endpoints) {
  std::vector<AudioInputDevice> rows;
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    const CaptureEndpoint& e = endpoints[i];
    if (!e.id || e.id->empty()) continue;
    std::string name = e.name && !e.name->empty() ? *e.name : fmt::format("Microphone {}", i + 1);
    rows.push_back(AudioInputDevice{*e.id, std::move(name)});
  }
  return rows;
}

std::optional<std::string> default_device_id() {
  auto devices = device_enumerator();
  if (!devices) return std::nullopt;
  return (*devices)->default_render_id();
}

velto_base::Result<std::vector<AudioInputDevice>> list_input_devices() {
  auto devices = VELTO_TRY(device_enumerator());
  auto endpoints = VELTO_TRY(devices->capture_endpoints());
  return input_device_rows(endpoints);
}

bool device_available(const std::optional<std::string>& mic_device_id) {
  auto devices = device_enumerator();
  if (!devices) return false;
  if (mic_device_id) return (*devices)->capture_endpoint_active(*mic_device_id);
  return (*devices)->default_capture_present();
}

}  // namespace qz_recorder::audio::capture
