#include "shell/app_context/app_context.hpp"

#include <charconv>

#include <fmt/format.h>

#include "shell_build_settings.hpp"

namespace shell::app_context {
namespace {

// A numeric identifier: digits, no leading zero unless it is "0".
bool read_number(std::string_view text, std::uint64_t& out) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return false;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty.
bool identifiers(std::string_view text) {
  if (text.empty()) return false;
  std::size_t run = 0;
  for (const char c : text) {
    if (c == '.') {
      if (run == 0) return false;
      run = 0;
      continue;
    }
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
    ++run;
  }
  return run > 0;
}
}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  const auto fail = [&] { return velto_base::fail(fmt::format("{} is not a semantic version", text)); };
  SemVer v;
  std::string_view core = text;
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    if (!identifiers(v.build)) return fail();
    core = core.substr(0, plus);
  }
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    if (!identifiers(v.pre)) return fail();
    core = core.substr(0, dash);
  }
  const auto d1 = core.find('.');
  const auto d2 = d1 == std::string_view::npos ? d1 : core.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return fail();
  if (!read_number(core.substr(0, d1), v.major) || !read_number(core.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
      !read_number(core.substr(d2 + 1), v.patch))
    return fail();
  return v;
}

Result<AppContext> build(const page::AssetTable& page_assets) {
  AppContext c;
  c.product_name = std::string(kProductName);
  c.version = std::string(kVersion);
  c.identifier = std::string(kIdentifier);
  c.windows.push_back(MainWindowConfig{});
  c.updater.endpoints = {VELTO_UPDATE_ENDPOINT};
  c.updater.pubkey = VELTO_UPDATE_PUBKEY;
  c.page_assets = &page_assets;
  c.access = &acl::access_tables();
  c.default_window_icon = &icon::default_window_icon();
  auto version = parse_semver(c.version);
  if (!version) return velto_base::fail(version.error());
  c.package = PackageInfo{c.product_name, std::move(*version)};
#ifdef NDEBUG
  c.devtools = false;
#else
  c.devtools = true;
#endif
  return c;
}

window::WindowConfig window_config(const MainWindowConfig& config, const AppContext& context) {
  window::WindowConfig out;
  out.label = config.label;
  out.title = config.title;
  out.width = config.width;
  out.height = config.height;
  out.min_width = config.min_width;
  out.min_height = config.min_height;
  out.visible = config.visible;
  out.icon = context.default_window_icon;
  return out;
}

std::filesystem::path web_data_dir(const std::filesystem::path& data_folder) {
  return data_folder / "webview";
}

}  // namespace shell::app_context
