#pragma once

#include <memory>
#include <optional>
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

  // Overlays (drawn over a monitor, never in the way):
  bool decorated = true;      // false: no frame, no title bar
  bool transparent = false;   // an RGBA visual with nothing painted behind the content
  bool keep_above = false;    // above the other windows
  bool skip_taskbar = false;  // in no taskbar or pager
  bool accept_focus = true;   // false: not focused when shown, and never given the focus
  // The window manager leaves it alone (no frame, no placement of its own, no focus): it shows
  // exactly where it is put, over the desktop's panels too.
  bool override_redirect = false;
  // An empty input region: clicks and the pointer reach the windows below.
  bool click_through = false;
  // Physical outer position and inner size, set before the window is first shown (in place of
  // the centred default size).
  std::optional<Rect> placement = std::nullopt;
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
