#include "shell/build_settings/build_settings.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "shell_build_settings.hpp"
#include "velto_json/writer.hpp"
#include "velto_log/log.hpp"

namespace shell::build_settings {
namespace {
constexpr const char* kTarget = "shell::build_settings";

// The host and port part after the scheme: up to the first "/", "?" or "#".
std::string_view authority_of(std::string_view rest) {
  return rest.substr(0, rest.find_first_of("/?#"));
}

bool is_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  unsigned v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v >= 1 && v <= 65535;
}

bool plain_host(std::string_view host) {
  if (host.empty()) return false;
  for (const char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == ':' || c == '[' || c == ']';
    if (!ok) return false;
  }
  return true;
}

std::string setting(const char* name, const char* built) {
#if VELTO_TEST_KIT
  if (const char* v = std::getenv(name)) return v;
#else
  (void)name;
#endif
  return built;
}

std::string checked_address(const char* name, std::string value) {
  if (auto ok = check_address(value, VELTO_TEST_KIT != 0); !ok) {
    VLOG_ERROR(kTarget, "build setting {} left empty: {}", name, ok.error().message());
    return "";
  }
  return value;
}
}  // namespace

Status check_address(std::string_view url, bool loopback_http) {
  if (url.empty()) return {};
  if (url.starts_with("https://")) {
    if (!plain_host(authority_of(url.substr(8))))
      return velto_base::fail(fmt::format("{} names no host", url));
    return {};
  }
  constexpr std::string_view kLoopback = "http://127.0.0.1:";
  if (loopback_http && url.starts_with(kLoopback) && is_port(authority_of(url.substr(kLoopback.size()))))
    return {};
  return velto_base::fail(fmt::format("{} is not an https address", url));
}

std::string origin_of(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  return std::string(url.substr(0, scheme + 3)) + std::string(authority_of(url.substr(scheme + 3)));
}

BuildSettings built_in() {
  BuildSettings s;
  s.auth_url = checked_address("VELTO_AUTH_URL", setting("VELTO_AUTH_URL", VELTO_AUTH_URL));
  s.auth_key = setting("VELTO_AUTH_KEY", VELTO_AUTH_KEY);
  s.site_url = checked_address("VELTO_SITE_URL", setting("VELTO_SITE_URL", VELTO_SITE_URL));
  return s;
}

std::string script(const BuildSettings& settings, std::string_view media_base) {
  std::string object;
  velto_json::Writer w(object);
  w.begin_object()
      .key("authUrl")
      .string(settings.auth_url)
      .key("authKey")
      .string(settings.auth_key)
      .key("siteUrl")
      .string(settings.site_url)
      .key("mediaBase")
      .string(media_base)
      .end_object();
  return fmt::format(
      "Object.defineProperty(window, \"__VELTO_BUILD__\", {{ value: Object.freeze({}), writable: false, "
      "configurable: false }});\n",
      object);
}

}  // namespace shell::build_settings
