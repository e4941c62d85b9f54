#include "qz_report/intake/intake.hpp"

#include <fmt/format.h>

#include "velto_unicode/unicode.hpp"

namespace qz_report::intake {

namespace {

std::string trimmed(std::string_view s) {
  return std::string(velto_unicode::is_valid_utf8(s) ? velto_unicode::trim(s) : s);
}

}  // namespace

std::optional<UploadConfig> upload_config_from(std::string_view base_url, std::string_view build_token) {
  std::string token = trimmed(build_token);
  if (token.empty()) return std::nullopt;
  return UploadConfig{trimmed(base_url), std::move(token)};
}

velto_base::Status check_base(const UploadConfig& config) {
  if (!config.base_url.starts_with("https://")) return velto_base::fail("intake base URL must use https");
  return {};
}

velto_base::Result<std::shared_ptr<const Client>> make_client(const Transport& transport,
                                                              std::chrono::milliseconds connect_limit) {
  tradovate_connector::http::Options options;
  options.extra_ca_file = transport.extra_ca_file;
  options.connect_limit = connect_limit;
  return std::make_shared<const Client>(std::move(options));
}

velto_base::Error status_error(long status, std::string_view url) {
  const char* kind = status >= 500 ? "server error" : "client error";
  return velto_base::Error(fmt::format("HTTP status {} ({} {}) for url ({})", kind, status,
                                       tradovate_connector::http::reason_phrase(status), url),
                           static_cast<int>(status), velto_base::ErrorDomain::Http);
}

}  // namespace qz_report::intake
