#include "app/app_handle.hpp"

#include "shell/window/webview_window.hpp"
#include "velto_log/log.hpp"

namespace app {

velto_base::Status AppHandle::emit(std::string_view event, std::string_view payload_json) {
  VLOG_DEBUG("app::events", "event: {} {}", event, payload_json);
  for (const auto& window : windows.all()) {
    if (auto* view = dynamic_cast<shell::window::WebViewWindow*>(window.get())) {
      VELTO_TRY(view->webview().emit(event, payload_json));
    }
  }
  std::lock_guard lock(host_mutex_);
  if (page_host_ != nullptr) page_host_->emit_to_bridge(event, payload_json);
  return {};
}

void AppHandle::emit_to_bridge(std::string_view event, std::string_view payload_json) {
  std::lock_guard lock(host_mutex_);
  if (page_host_ != nullptr) page_host_->emit_to_bridge(event, payload_json);
}

std::shared_ptr<shell::tray::Tray> AppHandle::tray() {
  std::lock_guard lock(tray_mutex_);
  return tray_;
}

void AppHandle::set_tray(std::shared_ptr<shell::tray::Tray> tray) {
  std::lock_guard lock(tray_mutex_);
  tray_ = std::move(tray);
}

void AppHandle::set_page_host(shell::page_host::PageHost* host) {
  std::lock_guard lock(host_mutex_);
  page_host_ = host;
}

}  // namespace app
