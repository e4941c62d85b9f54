#pragma once

#include <filesystem>
#include <string_view>

#include "velto_base/error.hpp"

namespace qz_core::detail {

// Creates `dir` and its missing parents; folders made here are private to the user.
velto_base::Status create_private_dirs(const std::filesystem::path& dir);
// Creates `path` as an empty file with the user's read and write permission only, when nothing
// is there; anything already there is left as it is.
velto_base::Status create_private_file(const std::filesystem::path& path);
// Creates or truncates `path` with the user's read and write permission only and writes `bytes`
// to stable storage.
velto_base::Status write_private_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace qz_core::detail
