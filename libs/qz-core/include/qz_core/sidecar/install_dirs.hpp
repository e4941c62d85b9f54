#pragma once

// The add-on folders of the supported trading platforms, probed afresh on every call.

#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

namespace qz_core::sidecar {

// Where the platforms' folders are looked for: the user profile folder and the drive roots
// (each root's candidates come before the next root's). An empty profile has no candidates.
struct InstallBases {
  std::filesystem::path profile;
  std::vector<std::filesystem::path> roots;
};

// The platforms are Windows programs; on Linux they run under Wine, so the bases are those of the
// Wine prefix ($WINEPREFIX, else ~/.wine): its drive_c/users/$USER and its drive_c. Without an
// existing prefix there are no bases at all.
InstallBases install_bases();

enum class FilePresence {
  Found,     // the file lies in at least one install target
  Absent,    // install folders exist but none holds the file
  NoFolder,  // the platform has no install folder
};

// The candidates of the platform that exist as folders (links followed), in candidate order.
std::vector<std::filesystem::path> install_dirs(std::string_view platform, const InstallBases& bases);
// The folders an install copies into: the install folders, with "Indicators" (atas) or
// "VeltoSidecar" (quantower) joined and created; one that cannot be created is left out.
std::vector<std::filesystem::path> install_targets(std::string_view platform, const InstallBases& bases);
// Whether a file of that bare name lies in one of the install targets; creates nothing.
FilePresence file_installed(std::string_view platform, std::string_view file, const InstallBases& bases);

}  // namespace qz_core::sidecar
