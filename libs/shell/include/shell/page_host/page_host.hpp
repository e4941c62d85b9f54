#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "shell/asset_protocol/asset_protocol.hpp"
#include "shell/bridge/invocation.hpp"
#include "shell/build_settings/build_settings.hpp"
#include "shell/page/assets.hpp"
#include "shell/shell_commands/shell_commands.hpp"
#include "shell/webview/webview.hpp"
#include "velto_base/error.hpp"

namespace shell::page_host {

using velto_base::Result;

struct PageHostConfig {
  // The data folder: the web view's data goes under "webview", a test build's test-bridge.json
  // beside it.
  std::filesystem::path data_dir;
  // What the media server serves; folders may be allowed later (the clips folder at setup).
  std::shared_ptr<asset_protocol::Scope> media_scope;
  // Velto's own commands.
  bridge::CommandHandler core;
  // The shell's commands reach these; the dialogs can be set once the main window exists.
  std::shared_ptr<shell_commands::ServiceSet> services;
  const page::AssetTable* assets = nullptr;  // null: the page built into the program
  build_settings::BuildSettings build = build_settings::built_in();
  bool devtools = false;
};

// Everything the page is served with, made once at start-up before the main window: the
// loopback media server, the page policy that names it and the sign-in service, the build
// script "/velto-build.js", one command handler for every transport (the shell's commands
// admitted by the grant, the rest to the core) and, in a test build with VELTO_TEST_BRIDGE=1,
// the test bridge on the same handler.
class PageHost {
 public:
  static Result<std::unique_ptr<PageHost>> start(PageHostConfig config);
  virtual ~PageHost() = default;

  // The main window's web view: its page, policy, build script, web data, command handler and
  // the opener of the links it follows.
  virtual webview::WebViewConfig webview_config() const = 0;
  // Where clip addresses start: the media server's base.
  virtual std::string media_base() const = 0;
  // Hands an event to the pages on the test bridge, if one runs (the web view gets its own
  // through WebView::emit).
  virtual void emit_to_bridge(std::string_view event, std::string_view payload_json) = 0;
  virtual bool test_bridge_running() const = 0;
};

}  // namespace shell::page_host
