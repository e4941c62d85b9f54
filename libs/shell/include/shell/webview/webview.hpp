#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shell/bridge/invocation.hpp"
#include "shell/icon/image.hpp"
#include "shell/page/assets.hpp"
#include "velto_base/error.hpp"

namespace shell::webview {

using velto_base::Result;
using velto_base::Status;

// Pages are served from the "velto" scheme at velto://app/ out of an asset table.
inline constexpr std::string_view kPageOrigin = "velto://app";

struct WebViewConfig {
  // What velto://app/ serves, with the policy header of every page response. All web views of
  // the process share the page and policy of the view made last.
  const page::AssetTable* assets = nullptr;  // null: the page built into the program
  page::PolicyOptions policy;
  // The script served as "/velto-build.js" (build_settings::script()); empty: the path is
  // resolved in the table like any other.
  std::string build_script;
  // The page loaded at start ("/" is index.html).
  std::string start_path = "/";
  // Where local storage and the other web data persist; empty keeps nothing between runs.
  std::filesystem::path data_dir;
  bool devtools = false;
  // The command bridge "velto" (main view only); without it the page gets no handler.
  bool command_bridge = false;
  bridge::CommandHandler command_handler;
  // Run in the main frame before the page's own scripts, on every page load.
  std::string init_script;
  // Nothing painted behind the page: what the page leaves transparent shows the desktop (the
  // window needs an RGBA visual).
  bool transparent = false;
  // Where links the user follows out of the page go (a click, target=_blank, window.open); it
  // decides whether they open (the page host's applies the opener's scope).
  std::function<void(const std::string& url)> open_external;
};

// The web content of a window. Every operation may be called from any thread.
class WebView {
 public:
  virtual ~WebView() = default;

  // Delivers an event to the page as window.__veltoEvent(name, payloadJsonText). Fails only for
  // a name outside the event-name rule; a page that is gone or not loaded misses the event.
  virtual Status emit(std::string_view event, std::string_view payload_json) = 0;
  // Navigates to a path of velto://app/.
  virtual Status load_path(std::string_view path) = 0;
  virtual Result<std::string> uri() = 0;
  // Evaluates a JavaScript expression in the page (a promise is awaited); `done` receives the
  // value as JSON text, on the main thread.
  virtual void evaluate(std::string script, std::function<void(Result<std::string>)> done) = 0;
  // Renders the visible page into an image (on the main thread).
  virtual void snapshot(std::function<void(Result<icon::Image>)> done) = 0;
  // Called on the main thread whenever a page has finished loading, with its address.
  virtual void set_load_handler(std::function<void(const std::string& uri)> handler) = 0;
};

}  // namespace shell::webview
