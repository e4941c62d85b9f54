#pragma once

#include <string>
#include <string_view>

#include "velto_base/error.hpp"

namespace shell::build_settings {

using velto_base::Status;

// Settings of the program build that the page needs, served to it as the script
// "/velto-build.js", which sets a frozen window.__VELTO_BUILD__ before the page script runs.
// One page bundle thus serves every build.
struct BuildSettings {
  std::string auth_url;  // the hosted sign-in service; empty: this build has none
  std::string auth_key;  // its publishable client key
  std::string site_url;  // the product web site (guide links)
};

inline constexpr std::string_view kScriptPath = "/velto-build.js";

// The settings the program was built with (VELTO_AUTH_URL, VELTO_AUTH_KEY, VELTO_SITE_URL). A
// test build takes each from the environment variable of the same name when that is set. An
// address that check_address() refuses is dropped (left empty) with an error in the log.
BuildSettings built_in();

// A service address must be https; a test build also accepts http://127.0.0.1:{port} (its fake
// services). Empty is allowed: the service is not configured.
Status check_address(std::string_view url, bool loopback_http);

// The origin of an address ("https://auth.example.com" of "https://auth.example.com/x"), or
// empty for an empty address.
std::string origin_of(std::string_view url);

// The script: window.__VELTO_BUILD__, read-only, = a frozen {authUrl, authKey, siteUrl, mediaBase},
// `media_base` being where the page's media addresses start (an asset server's base).
std::string script(const BuildSettings& settings, std::string_view media_base);

}  // namespace shell::build_settings
