#pragma once

// The commands install_sidecar and download_sidecar.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qz_core/sidecar/commands.hpp"
#include "velto_base/error.hpp"

namespace qz_core::sidecar {

namespace install_outcome {
// At least one copy was made: every destination written, and those left alone because in use.
struct Installed {
  std::string version;
  std::vector<std::string> paths;
  std::vector<std::string> locked;
  friend bool operator==(const Installed&, const Installed&) = default;
};
// Nothing written; the first destination that was in use.
struct Locked {
  std::string path;
  friend bool operator==(const Locked&, const Locked&) = default;
};
// The platform has no install folder; the package was staged there.
struct NotDetected {
  std::string staged_path;
  friend bool operator==(const NotDetected&, const NotDetected&) = default;
};
// No package, or every copy failed for another reason; the text shown to the user.
struct DownloadFailed {
  std::string detail;
  friend bool operator==(const DownloadFailed&, const DownloadFailed&) = default;
};
}  // namespace install_outcome

using InstallOutcome = std::variant<install_outcome::Installed, install_outcome::Locked,
                                    install_outcome::NotDetected, install_outcome::DownloadFailed>;

// {"outcome":"installed","version":...,"paths":[...],"locked":[...]}, {"outcome":"locked","path":...},
// {"outcome":"not_detected","staged_path":...} or {"outcome":"download_failed","detail":...}.
std::string to_json(const InstallOutcome& outcome);

inline constexpr std::string_view kCannotReachServer =
    "Couldn't reach the download server. Check your connection and try again.";

// Stages the platform's published package and copies its main file and staged companions into
// every install target (files outer, targets inner), replacing what is there. A destination in
// use (on Linux EACCES, EPERM, ETXTBSY or EBUSY) is skipped and reported. Every failure is
// answered inside the outcome.
InstallOutcome install_sidecar(const SidecarCommandEnv& env, std::string_view platform);

// Stages the package, records it and reveals the staged main file; answers that file's path.
velto_base::Result<std::string> download_sidecar(const SidecarCommandEnv& env, std::string_view platform);

}  // namespace qz_core::sidecar
