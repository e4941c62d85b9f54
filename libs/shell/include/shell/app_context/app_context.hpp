#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "shell/acl/acl.hpp"
#include "shell/icon/image.hpp"
#include "shell/page/assets.hpp"
#include "shell/window/webview_window.hpp"
#include "velto_base/error.hpp"

namespace shell::app_context {

using velto_base::Result;

// A semantic version, major.minor.patch with an optional pre-release and build text.
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;
  std::string build;
  friend bool operator==(const SemVer&, const SemVer&) = default;
};
Result<SemVer> parse_semver(std::string_view text);

// The main window (sizes in logical pixels). The shell creates it at start-up on the embedded
// "index.html", centred on its monitor; the fit step of the setup clamps it into that monitor.
struct MainWindowConfig {
  std::string label = "main";
  bool create_at_start = true;
  std::string content = "index.html";
  std::string title = "Velto";
  std::uint32_t width = 2000;
  std::uint32_t height = 1250;
  std::uint32_t min_width = 1200;
  std::uint32_t min_height = 760;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool decorations = true, shadow = true;
  bool visible = true, focused = true, focusable = true;
  bool fullscreen = false, maximized = false, transparent = false;
  bool always_on_top = false, always_on_bottom = false, all_workspaces = false;
  bool skip_taskbar = false, content_protected = false;
  // Drag-and-drop inside the page stays ordinary HTML drag events.
  bool file_drop_handling = false;
  bool zoom_hotkeys = false;
  bool browser_extensions = false;
  // Local storage persists between runs.
  bool private_browsing = false;
};

// The updater service's configuration ("endpoints", "pubkey", "windows": {"installMode"}).
struct UpdaterConfig {
  std::vector<std::string> endpoints;  // one HTTPS address, path "/latest.json"
  std::string pubkey;                  // the minisign public key file, base64 in one line
  std::string windows_install_mode = "passive";
};

struct PackageInfo {
  std::string name;
  SemVer version;
};

// The constant description of the application the shell is set up from, built once at start.
struct AppContext {
  std::string product_name;
  std::string version;
  // Also the service name of every credential-store entry: it must never change.
  std::string identifier;
  std::vector<MainWindowConfig> windows;
  // The asset protocol serves media; its scope is set by the setup (the clips folder).
  bool asset_protocol = true;
  UpdaterConfig updater;
  const page::AssetTable* page_assets = nullptr;
  const acl::AccessTables* access = nullptr;
  // The product mark, 32 x 32 RGBA, every pixel opaque: the main window's icon and the image
  // the health mark draws on.
  const icon::Image* default_window_icon = nullptr;
  PackageInfo package;
  // Web developer tools: debug builds only.
  bool devtools = false;
};

inline constexpr std::string_view kProductName = "Velto";
inline constexpr std::string_view kVersion = "0.0.61";
inline constexpr std::string_view kIdentifier = "velto.desktop";

// Builds the context around the page the program embeds. Fails only when the version does not
// read as a semantic version; start-up then ends before any window opens.
Result<AppContext> build(const page::AssetTable& page_assets);

// The main window's settings as the shell's window takes them.
window::WindowConfig window_config(const MainWindowConfig& config, const AppContext& context);

// Where the web view keeps local storage and its other data: "webview" in the data folder.
std::filesystem::path web_data_dir(const std::filesystem::path& data_folder);

}  // namespace shell::app_context
