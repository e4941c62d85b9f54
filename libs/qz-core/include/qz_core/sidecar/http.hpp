#pragma once

// The HTTPS client of the sidecar manifest and package downloads (libcurl underneath).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velto_base/error.hpp"

namespace qz_core::sidecar {

struct HttpSettings {
  std::chrono::milliseconds connect_timeout{30'000};
  // Bounds the whole request, connection and body included.
  std::chrono::milliseconds total_timeout{300'000};
  // A larger body fails the request instead of filling memory.
  std::uint64_t max_body_bytes = 128ull << 20;
  // PEM file of the certificate authorities to trust; none means the system's store.
  std::optional<std::filesystem::path> ca_file;
};

struct HttpResponse {
  long status = 0;
  std::string content_type;  // empty when the server sent none
  std::string body;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Speaks https only: any other scheme, also in a redirect, is refused before a connection is
// made. Redirects (at most 10) are followed. Every request gets a handle of its own, so one
// client may be used from several threads at once.
class HttpClient {
 public:
  explicit HttpClient(HttpSettings settings);

  // The final response, whatever its status; an error when the address is malformed or not
  // https, the connection or TLS fails, a time-out strikes or the body is over the limit.
  velto_base::Result<HttpResponse> get(std::string_view url, const HttpHeaders& headers = {}) const;
  // As get(), with a status from 400 to 599 turned into an error ("HTTP status 404 for url ...").
  velto_base::Result<HttpResponse> get_ok(std::string_view url, const HttpHeaders& headers = {}) const;

  const HttpSettings& settings() const { return settings_; }

 private:
  HttpSettings settings_;
};

// The body as text, decoded with the character set that the content type names (UTF-8 when it
// names none or one that is unknown); a byte-order mark decides over the label. Undecodable
// bytes become U+FFFD.
std::string body_text(const HttpResponse& response);

// The two process-wide clients, built on first use: the manifest's (5 s to connect, 15 s in
// all) and the package downloads' (30 s, 300 s). Both trust the build's update CA setting, or
// the system's store when it is empty.
const HttpClient& manifest_client();
const HttpClient& http_client();

}  // namespace qz_core::sidecar
