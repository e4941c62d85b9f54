#pragma once

// The install id: a version-4 UUID in the data folder's "install-id", made on first use.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qz_report::install_id {

// "install-id" in the data folder.
std::filesystem::path install_id_path();

// A UUID in any standard text form (hyphenated, 32 hexadecimal digits, braced, "urn:uuid:"),
// white space at both ends ignored, as hyphenated lower case; nullopt for anything else.
std::optional<std::string> parse_uuid(std::string_view text);

// The id from the file, or a new random one written there (lower-case hyphenated, no line end;
// a failed write is ignored, so an unwritable folder gives a new id on every call). Read afresh
// on every call; never fails.
std::string install_id();
std::string install_id_at(const std::filesystem::path& path);

}  // namespace qz_report::install_id
