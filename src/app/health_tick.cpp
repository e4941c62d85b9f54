#include "app/health_tick.hpp"

#include "shell/icon/image.hpp"

namespace app {

health::TickPort health_port(AppHandle& handle, AppState& state) {
  health::TickPort port;
  port.health = &state.health;
  port.recording_changed = [&handle](bool recording) {
    if (handle.recording_changed) handle.recording_changed(recording);
  };
  port.notify = [&handle](const std::string& title, const std::string& body) {
    if (handle.notifier) handle.notifier->show(title, body);
  };
  port.tray = [&handle] { return handle.tray(); };
  port.icon = &shell::icon::default_window_icon();
  return port;
}

void tick_health(AppHandle& handle, const health::HealthEvent& event) {
  auto state = handle.managed.get<AppState>();
  if (!state) return;
  health::tick(health_port(handle, *state), event);
}

}  // namespace app
