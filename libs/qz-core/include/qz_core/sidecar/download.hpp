#pragma once

// Staging of sidecar packages: names checked before they become paths, downloads checked
// against their SHA-256 digest before anything is written.

#include <filesystem>
#include <string>
#include <string_view>

#include "qz_core/sidecar/http.hpp"
#include "qz_core/sidecar/manifest.hpp"
#include "velto_base/error.hpp"

namespace qz_core::sidecar {

// A manifest value that becomes one path component (field "platform", "version" or "file"):
// "sidecar manifest field `{field}` is empty", or "... is not a bare filename: {value}" for a
// value with '/', '\', ':', "..", a NUL or another control character, or one that is not a
// single ordinary component (".").
velto_base::Status check_bare_name(std::string_view field, std::string_view value);

// data_dir / "sidecars" / platform / version / file, each name checked first (in that order).
velto_base::Result<std::filesystem::path> staging_path(const std::filesystem::path& data_dir,
                                                       std::string_view platform, std::string_view version,
                                                       std::string_view file);
// The same with the entry's version and main file.
velto_base::Result<std::filesystem::path> staging_path(const std::filesystem::path& data_dir,
                                                       std::string_view platform, const ManifestEntry& entry);

// The lower-case hexadecimal SHA-256 digest of the bytes.
std::string sha256_hex(std::string_view bytes);
// Passes when `expected` is the bytes' digest, ignoring ASCII case; else "sidecar checksum
// mismatch: expected {expected}, got {actual}". An empty `expected` never passes.
velto_base::Status verify_sha256(std::string_view bytes, std::string_view expected);

// Stages one file. A destination that already holds the expected bytes is kept without a
// request; otherwise the body is fetched whole, verified, and only then written (through a
// temporary beside the destination, renamed over it), so a bad download leaves an earlier file
// as it was. Errors: the HTTP client's, the checksum mismatch, or the operating system's text.
velto_base::Status download_file(const sidecar::HttpClient& client, std::string_view url,
                                 std::string_view expected_sha256, const std::filesystem::path& dest);

// Stages the entry's main file, then each companion in manifest order beside it, and answers
// the main file's staging path. A companion's failure is "companion file {file}: {error}"; the
// files staged before it stay.
velto_base::Result<std::filesystem::path> download_package(const sidecar::HttpClient& client,
                                                           const std::filesystem::path& data_dir,
                                                           std::string_view platform,
                                                           const ManifestEntry& entry);

}  // namespace qz_core::sidecar
