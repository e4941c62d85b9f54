#pragma once

#include <filesystem>
#include <string>

#include "velto_base/error.hpp"

namespace qz_core::detail {

// The whole file as bytes; the error is the system's text with its errno as the code.
velto_base::Result<std::string> read_file_bytes(const std::filesystem::path& path);

}  // namespace qz_core::detail
