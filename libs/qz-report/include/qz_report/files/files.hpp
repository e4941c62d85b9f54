#pragma once

// Whole-file reads and writes of the diagnostics files, with the system's texts as errors.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "velto_base/error.hpp"

namespace qz_report::files {

// The system's text of an errno value (thread-safe), with the errno as the code.
velto_base::Error io_error(int err);
velto_base::Error io_error(const std::error_code& ec);

// The whole file as bytes.
velto_base::Result<std::string> read_bytes(const std::filesystem::path& path);
// The whole file as UTF-8 text; other bytes fail with "stream did not contain valid UTF-8".
velto_base::Result<std::string> read_text(const std::filesystem::path& path);
// Creates or truncates the file and writes all of `bytes`.
velto_base::Status write_bytes(const std::filesystem::path& path, std::string_view bytes);
// Creates the file only when nothing exists under its name (else the EEXIST error) and writes
// all of `bytes`; a failed write removes the file again.
velto_base::Status create_new(const std::filesystem::path& path, std::string_view bytes);
// Opens the file for appending (created when missing) and writes `bytes` in one write call.
velto_base::Status append_bytes(const std::filesystem::path& path, std::string_view bytes);
// Writes `bytes` to `temporary` and renames it over `path`; each step's error plain.
velto_base::Status replace_through(const std::filesystem::path& path, const std::filesystem::path& temporary,
                                   std::string_view bytes);
// The folder with all missing parents.
velto_base::Status create_dirs(const std::filesystem::path& dir);

}  // namespace qz_report::files
