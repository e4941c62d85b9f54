#pragma once

// The commands of the Integrations tab and the first-run setup offer: where each platform's
// sidecar stands, which platforms to offer, installing or only downloading a sidecar, and the
// connection test through a running one.

#include <chrono>
#include <filesystem>
#include <memory>

#include "commands/door.hpp"
#include "qz_core/api/registry.hpp"
#include "qz_core/sidecar/commands.hpp"
#include "qz_core/sidecar/connection_test.hpp"
#include "qz_core/store/store.hpp"

namespace app::commands {

struct SidecarContext {
  qz_core::sidecar::SidecarCommandEnv env;
  // The connection tests' registry: the one the local API's health and fill endpoints answer.
  qz_core::api::SidecarRegistries* registries = &qz_core::api::registries();
  std::chrono::nanoseconds test_wait = qz_core::sidecar::kConnectionTestWait;
};

// The running application's context: its journal and data folder, the published manifest, the
// package download client, the process-wide registries and the Wine prefix's install folders.
// An empty `reveal` makes download_sidecar fail with "the file manager is not available".
SidecarContext app_sidecar_context(std::filesystem::path data_root,
                                   std::shared_ptr<qz_core::store::Store> store,
                                   qz_core::sidecar::RevealFile reveal);

// Binds sidecar_status, sidecar_liveness, detect_setup_candidates, mark_setup_offered,
// install_sidecar, download_sidecar and test_integration.
void bind_sidecar_commands(Door& door, SidecarContext ctx);

}  // namespace app::commands
