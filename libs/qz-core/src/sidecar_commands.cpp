#include "qz_core/sidecar_commands.hpp"

#include "qz_core/sidecar_manifest.hpp"

namespace qz_core::sidecars {

CommandEnv command_env(std::filesystem::path data_dir, SidecarStoreOps store, RevealFile reveal_file) {
  CommandEnv env;
  env.data_dir = std::move(data_dir);
  env.store = std::move(store);
  env.fetch_manifest = [] { return fetch_manifest(); };
  env.download_client = &http_client();
  env.liveness_snapshot = [] { return api::liveness_snapshot(); };
  env.install_bases = [] { return install_bases(); };
  env.reveal_file = std::move(reveal_file);
  return env;
}

}  // namespace qz_core::sidecars
