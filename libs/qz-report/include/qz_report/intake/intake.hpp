#pragma once

// The hosted intake that takes reports and telemetry: its base address and the build token,
// both build settings, and what the clients of both share.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tradovate_connector/http/client.hpp"
#include "velto_base/error.hpp"

namespace qz_report::intake {

// The intake settings. Never logged: the token is a build secret.
struct UploadConfig {
  std::string base_url;
  std::string api_key;
  friend bool operator==(const UploadConfig&, const UploadConfig&) = default;
};

// Both texts trimmed of white space; none when the token is then empty (the base is not looked
// at).
std::optional<UploadConfig> upload_config_from(std::string_view base_url, std::string_view build_token);
// From the build settings (VELTO_INTAKE_URL, VELTO_BUILD_TOKEN; empty by default).
std::optional<UploadConfig> build_upload_config();
// The build token goes with every request to the base, so only an https base is used: anything
// else fails with "intake base URL must use https" and nothing is sent.
velto_base::Status check_base(const UploadConfig& config);

// How the intake is reached: a PEM file of authorities trusted besides the system's store (the
// test builds' CA, build setting VELTO_INTAKE_CA_FILE).
struct Transport {
  std::optional<std::filesystem::path> extra_ca_file;
};
Transport build_transport();

using Client = tradovate_connector::http::Client;
// A client for the intake that gives up connecting after `connect_limit`; never follows a
// redirect.
velto_base::Result<std::shared_ptr<const Client>> make_client(const Transport& transport,
                                                              std::chrono::milliseconds connect_limit);

// "HTTP status client error (401 Unauthorized) for url (…)" ("server error" from 500).
velto_base::Error status_error(long status, std::string_view url);
// Statuses from 400 to 599 fail a request to the intake.
inline bool is_failure_status(long status) {
  return status >= 400 && status <= 599;
}

}  // namespace qz_report::intake
