#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "shell/webview/webview.hpp"

namespace shell::webview::detail {

// The WebKitGTK web view of a window; created and destroyed on the main thread.
class WebKitView : public WebView {
 public:
  static Result<std::unique_ptr<WebKitView>> create(WebViewConfig config, std::string window_label);
  virtual GtkWidget* widget() = 0;
};

}  // namespace shell::webview::detail
