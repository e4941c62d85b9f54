#pragma once

// The commands sidecar_status, sidecar_liveness, detect_setup_candidates and mark_setup_offered.

#include <string>
#include <vector>

#include "qz_core/sidecar/commands.hpp"
#include "qz_core/sidecar/platforms.hpp"
#include "velto_base/error.hpp"

namespace qz_core::sidecar {

// One status per platform with the published manifest (cached for an hour; every row
// "offline" when none was ever fetched). Fails only when the stored settings do not read.
velto_base::Result<std::vector<SidecarStatus>> sidecar_status(const SidecarCommandEnv& env);
// The same without a manifest, touching neither the network nor the file system.
velto_base::Result<std::vector<SidecarStatus>> sidecar_liveness(const SidecarCommandEnv& env);
// The platforms to offer at first run; empty without a manifest.
velto_base::Result<std::vector<SetupCandidate>> detect_setup_candidates(const SidecarCommandEnv& env);
// Remembers the platforms as offered (each once).
velto_base::Status mark_setup_offered(const SidecarCommandEnv& env,
                                      const std::vector<std::string>& platforms);

}  // namespace qz_core::sidecar
