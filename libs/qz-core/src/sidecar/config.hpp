#pragma once

// Build-time settings of the sidecar code (CMake cache variables VELTO_UPDATE_HOST,
// VELTO_UPDATE_CA_FILE and VELTO_WEBSITE); test builds point them at their own servers.

#include <filesystem>
#include <optional>
#include <string_view>

namespace qz_core::sidecar::config {

// "https://host[:port]" without a trailing slash.
std::string_view update_host();
// The CA bundle to trust for the update host; none for the system's store.
std::optional<std::filesystem::path> update_ca_file();
// "https://host" of the product's website, without a trailing slash.
std::string_view website();

}  // namespace qz_core::sidecar::config
