#include "qz_core/sidecar/install.hpp"

#include <fmt/format.h>

#include "qz_core/sidecar/download.hpp"
#include "sidecar/in_use.hpp"
#include "sidecar/log_target.hpp"
#include "velto_json/writer.hpp"
#include "velto_log/log.hpp"
#include "velto_unicode/unicode.hpp"

namespace qz_core::sidecar {

namespace {

namespace fs = std::filesystem;
using velto_log::field;
using velto_log::Level;

std::string path_text(const fs::path& p) {
  return velto_unicode::from_utf8_lossy(p.string());
}

struct Staged {
  ManifestEntry entry;
  fs::path main;
};

// The manifest entry and the staged package, or the text of the first failure.
velto_base::Result<Staged> stage(const SidecarCommandEnv& env, std::string_view platform) {
  std::optional<Manifest> manifest = env.fetch_manifest();
  if (!manifest) return velto_base::fail(std::string(kCannotReachServer));
  auto it = manifest->platforms.find(std::string(platform));
  if (it == manifest->platforms.end())
    return velto_base::fail(fmt::format("No published sidecar for {}.", platform));
  auto main = sidecar::download_package(*env.download_client, env.data_dir, platform, it->second);
  if (!main) return velto_base::fail(main.error().message());
  return Staged{std::move(it->second), std::move(*main)};
}

enum class CopyEnd { Written, InUse, Failed };

}  // namespace

std::string to_json(const InstallOutcome& outcome) {
  std::string out;
  velto_json::Writer w(out);
  w.begin_object();
  std::visit(
      [&](const auto& o) {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, install_outcome::Installed>) {
          w.key("outcome").string("installed").key("version").string(o.version).key("paths").begin_array();
          for (const auto& p : o.paths)
            w.string(p);
          w.end_array().key("locked").begin_array();
          for (const auto& p : o.locked)
            w.string(p);
          w.end_array();
        } else if constexpr (std::is_same_v<T, install_outcome::Locked>) {
          w.key("outcome").string("locked").key("path").string(o.path);
        } else if constexpr (std::is_same_v<T, install_outcome::NotDetected>) {
          w.key("outcome").string("not_detected").key("staged_path").string(o.staged_path);
        } else {
          w.key("outcome").string("download_failed").key("detail").string(o.detail);
        }
      },
      outcome);
  w.end_object();
  return out;
}

InstallOutcome install_sidecar(const SidecarCommandEnv& env, std::string_view platform) {
  auto staged = stage(env, platform);
  if (!staged) return install_outcome::DownloadFailed{staged.error().message()};
  const ManifestEntry& entry = staged->entry;

  if (auto recorded = env.store.set_sidecar_downloaded(platform, entry.version); !recorded) {
    VLOG_FIELDS(Level::Warn, kTarget,
                VLOG_FIELD_LIST(field("error", velto_log::escape_control(recorded.error().chain())),
                                field("platform", velto_log::escape_control(platform))),
                "could not record the download");
  }

  std::vector<fs::path> targets = install_targets(platform, env.install_bases());
  if (targets.empty()) {
    if (auto shown = env.reveal_file(staged->main); !shown) {
      VLOG_FIELDS(Level::Warn, kTarget,
                  VLOG_FIELD_LIST(field("error", velto_log::escape_control(shown.error().chain()))),
                  "could not reveal the staged sidecar");
    }
    return install_outcome::NotDetected{path_text(staged->main)};
  }

  std::vector<fs::path> files{staged->main};
  for (const CompanionFile& companion : entry.companions) {
    fs::path path = staged->main.parent_path() / companion.file;
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) {
      files.push_back(std::move(path));
    } else {
      VLOG_FIELDS(Level::Warn, kTarget,
                  VLOG_FIELD_LIST(field("platform", velto_log::escape_control(platform)),
                                  field("file", velto_log::escape_control(companion.file))),
                  "staged companion file missing, skipping install");
    }
  }

  install_outcome::Installed installed{entry.version, {}, {}};
  std::optional<std::string> first_failure;
  for (const fs::path& file : files) {
    for (const fs::path& target : targets) {
      fs::path dest = target / file.filename();
      std::error_code ec;
      fs::copy_file(file, dest, fs::copy_options::overwrite_existing, ec);
      CopyEnd end = !ec ? CopyEnd::Written : is_in_use_error(ec) ? CopyEnd::InUse : CopyEnd::Failed;
      switch (end) {
        case CopyEnd::Written:
          installed.paths.push_back(path_text(dest));
          break;
        case CopyEnd::InUse:
          installed.locked.push_back(path_text(dest));
          break;
        case CopyEnd::Failed:
          if (!first_failure) first_failure = fmt::format("{} \u2014 {}", path_text(dest), ec.message());
          break;
      }
    }
  }

  if (!installed.paths.empty()) return installed;
  if (!installed.locked.empty()) return install_outcome::Locked{installed.locked.front()};
  return install_outcome::DownloadFailed{first_failure.value_or(std::string())};
}

velto_base::Result<std::string> download_sidecar(const SidecarCommandEnv& env, std::string_view platform) {
  Staged staged = VELTO_TRY(stage(env, platform));
  if (auto recorded = env.store.set_sidecar_downloaded(platform, staged.entry.version); !recorded)
    return velto_base::fail(recorded.error().message());
  if (auto shown = env.reveal_file(staged.main); !shown) return velto_base::fail(shown.error().message());
  return path_text(staged.main);
}

}  // namespace qz_core::sidecar
