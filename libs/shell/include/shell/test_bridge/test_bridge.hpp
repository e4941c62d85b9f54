#pragma once

// Test builds only (VELTO_TEST_KIT): a loopback server through which a headless browser drives
// the real program as the page in the web view would.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/asset_protocol/asset_protocol.hpp"
#include "shell/bridge/invocation.hpp"
#include "shell/build_settings/build_settings.hpp"
#include "shell/page/assets.hpp"
#include "velto_base/error.hpp"

namespace shell::test_bridge {

using velto_base::Result;
using velto_base::Status;

struct TestBridgeConfig {
  // test-bridge.json {port, token} is written here (mode 0600).
  std::filesystem::path data_dir;
  const page::AssetTable* assets = nullptr;  // null: the page built into the program
  build_settings::BuildSettings build;
  // Added to the pages' connect-src beside the bridge itself (the sign-in service).
  std::vector<std::string> connect_origins;
  std::shared_ptr<asset_protocol::Scope> media_scope;  // null: "/asset/" serves nothing
  // The same handler the web view's bridge takes; calls come as from the window "main".
  bridge::CommandHandler command_handler;
};

inline constexpr std::string_view kStateFile = "test-bridge.json";
inline constexpr std::string_view kCookie = "velto_bridge";

// The answer's JSON text in a result frame, {"id":n,"result":TEXT} or {"id":n,"tag":"…","result":TEXT},
// cut out as the core wrote it; nullopt for any other frame. No key before "result" can hold
// ',"' unescaped, so its first match is the key.
inline std::optional<std::string_view> result_text(std::string_view frame) {
  constexpr std::string_view kStart = R"({"id":)";
  constexpr std::string_view kKey = R"(,"result":)";
  if (!frame.starts_with(kStart) || !frame.ends_with('}')) return std::nullopt;
  const auto at = frame.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  return frame.substr(at + kKey.size(), frame.size() - at - kKey.size() - 1);
}

// Whether the environment asks for the bridge (VELTO_TEST_BRIDGE=1).
bool requested();

// 127.0.0.1 on a port the system picks. GET /?t={token} sets an HttpOnly, SameSite=Strict
// cookie and sends the browser to "/"; every other request needs that cookie and the Host
// 127.0.0.1:{port}, else 403. It serves the embedded page with its policy for the bridge's own
// origin, "/velto-build.js", "/__bridge" (a WebSocket whose Origin must be the bridge's own,
// carrying {id, cmd, args} calls and {id, result} / {id, error} / {event, payload} frames, all
// JSON, a result being the answer's JSON text as the core wrote it) and "/asset/{encoded path}"
// with the asset scope and Range answers. The token is compared in constant time and never
// logged.
class TestBridge {
 public:
  static Result<std::unique_ptr<TestBridge>> start(TestBridgeConfig config);
  virtual ~TestBridge() = default;

  virtual std::uint16_t port() const = 0;
  virtual std::string origin() const = 0;  // "http://127.0.0.1:{port}"
  // Hands an event to every page connected to "/__bridge"; fails only for a name outside the
  // event-name rule.
  virtual Status emit(std::string_view event, std::string_view payload_json) = 0;
};

}  // namespace shell::test_bridge
