#include "app/app_handle.hpp"

#include "shell/window/webview_window.hpp"
#include "velto_log/log.hpp"

namespace app {

velto_base::Status AppHandle::emit(std::string_view event, std::string_view payload_json) {
  VLOG_DEBUG("app::events", "event: {} {}", event, payload_json);
  if (bridge_events) bridge_events(event, payload_json);
  for (const auto& window : windows.all()) {
    if (auto* view = dynamic_cast<shell::window::WebViewWindow*>(window.get())) {
      VELTO_TRY(view->webview().emit(event, payload_json));
    }
  }
  return {};
}

}  // namespace app
