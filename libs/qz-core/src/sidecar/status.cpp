#include "qz_core/sidecar/status.hpp"

namespace qz_core::sidecar {

velto_base::Result<std::vector<SidecarStatus>> sidecar_status(const SidecarCommandEnv& env) {
  auto seen = VELTO_TRY(env.store.load_sidecars_seen());
  std::optional<Manifest> manifest = env.fetch_manifest();
  const PublishedPlatforms* published = manifest ? &manifest->platforms : nullptr;
  MissingFiles missing = missing_sidecar_files(published, env.install_bases());
  return build_statuses(published, seen, env.liveness_snapshot(), missing);
}

velto_base::Result<std::vector<SidecarStatus>> sidecar_liveness(const SidecarCommandEnv& env) {
  auto seen = VELTO_TRY(env.store.load_sidecars_seen());
  return build_statuses(nullptr, seen, env.liveness_snapshot(), MissingFiles{});
}

velto_base::Result<std::vector<SetupCandidate>> detect_setup_candidates(const SidecarCommandEnv& env) {
  settings::Settings settings = VELTO_TRY(env.store.load_settings());
  auto seen = VELTO_TRY(env.store.load_sidecars_seen());
  std::optional<Manifest> manifest = env.fetch_manifest();
  if (!manifest) return std::vector<SetupCandidate>{};
  MissingFiles missing = missing_sidecar_files(&manifest->platforms, env.install_bases());
  return setup_candidates(&manifest->platforms, seen, missing, settings.setup_offered_platforms);
}

velto_base::Status mark_setup_offered(const SidecarCommandEnv& env,
                                      const std::vector<std::string>& platforms) {
  return env.store.add_setup_offered(platforms);
}

}  // namespace qz_core::sidecar
