#pragma once

// What the sidecar commands of the web interface reach: the journal's sidecar settings, the
// manifest, the download client, the liveness registry, the install bases and the shell's
// opener. The command layer builds one SidecarCommandEnv from the application state; tests build their
// own.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qz_core/api/registry.hpp"
#include "qz_core/settings/settings.hpp"
#include "qz_core/sidecar/http.hpp"
#include "qz_core/sidecar/install_dirs.hpp"
#include "qz_core/sidecar/manifest.hpp"
#include "velto_base/error.hpp"

namespace qz_core::store {
class Store;
}

namespace qz_core::sidecar {

// The journal-store operations the commands call, bound to the application's store
// (store::load_settings, store::load_sidecars_seen, store::add_setup_offered,
// store::set_sidecar_downloaded).
struct SidecarStoreOps {
  std::function<velto_base::Result<settings::Settings>()> load_settings;
  std::function<velto_base::Result<std::vector<settings::SidecarSeen>>()> load_sidecars_seen;
  std::function<velto_base::Status(const std::vector<std::string>& platforms)> add_setup_offered;
  std::function<velto_base::Status(std::string_view platform, std::string_view version)>
      set_sidecar_downloaded;
};

// The operations bound to the application's journal.
SidecarStoreOps store_ops(std::shared_ptr<store::Store> store);

// The shell's opener: shows the file in the file manager, its folder open with it selected.
using RevealFile = std::function<velto_base::Status(const std::filesystem::path& file)>;

struct SidecarCommandEnv {
  std::filesystem::path data_dir;
  SidecarStoreOps store;
  std::function<std::optional<Manifest>()> fetch_manifest;
  const HttpClient* download_client = nullptr;
  std::function<std::vector<api::LivenessSnapshotEntry>()> liveness_snapshot;
  std::function<InstallBases()> install_bases;
  RevealFile reveal_file;
};

// The process-wide parts: fetch_manifest(), http_client(), api::liveness_snapshot() and the
// Wine prefix's install_bases().
SidecarCommandEnv sidecar_command_env(std::filesystem::path data_dir, SidecarStoreOps store,
                                      RevealFile reveal_file);

}  // namespace qz_core::sidecar
