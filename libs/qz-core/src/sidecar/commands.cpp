#include "qz_core/sidecar/commands.hpp"

#include "qz_core/sidecar/manifest.hpp"
#include "qz_core/store/settings.hpp"

namespace qz_core::sidecar {

SidecarStoreOps store_ops(std::shared_ptr<store::Store> store) {
  SidecarStoreOps ops;
  ops.load_settings = [store] { return store::load_settings(*store); };
  ops.load_sidecars_seen = [store] { return store::load_sidecars_seen(*store); };
  ops.add_setup_offered = [store](const std::vector<std::string>& platforms) {
    return store::add_setup_offered(*store, platforms);
  };
  ops.set_sidecar_downloaded = [store](std::string_view platform, std::string_view version) {
    return store::set_sidecar_downloaded(*store, platform, version);
  };
  return ops;
}

SidecarCommandEnv sidecar_command_env(std::filesystem::path data_dir, SidecarStoreOps store,
                                      RevealFile reveal_file) {
  SidecarCommandEnv env;
  env.data_dir = std::move(data_dir);
  env.store = std::move(store);
  env.fetch_manifest = [] { return fetch_manifest(); };
  env.download_client = &http_client();
  env.liveness_snapshot = [] { return api::liveness_snapshot(); };
  env.install_bases = [] { return install_bases(); };
  env.reveal_file = std::move(reveal_file);
  return env;
}

}  // namespace qz_core::sidecar
