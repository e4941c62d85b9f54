#pragma once

// The local API's endpoint file ("sidecar.json"), its token and the loopback port it binds.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velto_base/error.hpp"

namespace qz_core::sidecar {

// The sidecar.json endpoint file of the local API.
struct EndpointInfo {
  std::string base_url;
  std::string token;
  std::string api_version;
  friend bool operator==(const EndpointInfo&, const EndpointInfo&) = default;
};

// Read from its JSON text: an object (keys in any order, unknown keys skipped, a repeated known
// key failing) or an array of the values in field order; only white space around it; at most 127
// levels open at once, skipped values included. A failure's text ends with " at line L column C".
// Every key is required.
velto_base::Result<EndpointInfo> endpoint_info_from_json(std::string_view text);

inline constexpr std::uint16_t kDefaultPort = 8765;
inline constexpr std::string_view kApiVersion = "v1";

// The token of this run: `env_value` (VELTO_TOKEN) when present and not empty, used unchanged;
// else the non-empty token of an existing endpoint file; else a new one.
std::string resolve_token(const std::filesystem::path& data_dir, const std::optional<std::string>& env_value);

// The endpoint file's token when the file reads, parses and its token is not empty.
std::optional<std::string> read_token(const std::filesystem::path& data_dir);
// The whole record when the file reads, parses and both base_url and token are not empty.
std::optional<EndpointInfo> read_endpoint(const std::filesystem::path& data_dir);

// 64 lower-case hexadecimal characters: two random version-4 UUIDs without their hyphens.
std::string new_token();

// data_dir / "sidecar.json".
std::filesystem::path sidecar_json_path(const std::filesystem::path& data_dir);

// The file's bytes: two-space indented, one member per line, no line break after the brace.
std::string endpoint_json(const EndpointInfo& info);

struct WrittenEndpoint {
  EndpointInfo info;
  std::filesystem::path path;
};
// Writes the endpoint file through "sidecar.json.tmp" and a rename, readable by the user alone.
// Errors: "create storage dir {dir}", "write {tmp}", "rename {tmp} -> {path}".
velto_base::Result<WrittenEndpoint> write_endpoint(const std::filesystem::path& data_dir, std::uint16_t port,
                                                   std::string_view token);

// 8765 to 8774 in rising order.
std::vector<std::uint16_t> bind_candidates();

}  // namespace qz_core::sidecar
