#pragma once

#include <memory>
#include <string>

#include "shell/icon/image.hpp"
#include "shell/webview/webview.hpp"
#include "shell/window/window.hpp"

namespace shell::window {

// A top-level window, sizes in logical pixels (before the monitor's scale factor).
struct WindowConfig {
  std::string label = "main";
  std::string title = "Velto";
  std::uint32_t width = 2000;
  std::uint32_t height = 1250;
  std::uint32_t min_width = 1200;
  std::uint32_t min_height = 760;
  bool visible = true;  // shown (and centred on its monitor) at once
  const icon::Image* icon = nullptr;
};

// A window whose content is one web view.
class WebViewWindow : public Window {
 public:
  virtual webview::WebView& webview() = 0;
  // The window's area of the screen as shown (a real screenshot of the display).
  virtual Result<icon::Image> screenshot() = 0;
};

// Creates the window on the main thread (GTK + WebKitGTK).
Result<std::shared_ptr<WebViewWindow>> open_webview_window(const WindowConfig& config,
                                                           webview::WebViewConfig webview_config);

}  // namespace shell::window
