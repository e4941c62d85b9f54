#pragma once

// An in-memory stand-in for the journal's sidecar settings, and a CommandEnv around it.

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qz_core/sidecar_commands.hpp"

namespace sidecar_testing {

struct FakeSidecarStore {
  std::mutex mu;
  qz_core::Settings settings;
  std::optional<std::string> read_error;                       // every read fails with this text
  std::optional<std::string> write_error;                      // every write fails with this text
  std::vector<std::pair<std::string, std::string>> downloads;  // set_sidecar_downloaded calls
  std::function<void()> on_download;                           // runs inside set_sidecar_downloaded

  qz_core::sidecars::SidecarStoreOps ops() {
    qz_core::sidecars::SidecarStoreOps o;
    o.load_settings = [this]() -> velto_base::Result<qz_core::Settings> {
      std::lock_guard lock(mu);
      if (read_error) return velto_base::fail(*read_error);
      return settings;
    };
    o.load_sidecars_seen = [this]() -> velto_base::Result<std::vector<qz_core::SidecarSeen>> {
      std::lock_guard lock(mu);
      if (read_error) return velto_base::fail(*read_error);
      return settings.sidecars_seen;
    };
    o.add_setup_offered = [this](const std::vector<std::string>& ids) -> velto_base::Status {
      std::lock_guard lock(mu);
      if (write_error) return velto_base::fail(*write_error);
      auto& list = settings.setup_offered_platforms;
      for (const auto& id : ids)
        if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
      return {};
    };
    o.set_sidecar_downloaded = [this](std::string_view platform,
                                      std::string_view version) -> velto_base::Status {
      if (on_download) on_download();
      std::lock_guard lock(mu);
      downloads.emplace_back(platform, version);
      if (write_error) return velto_base::fail(*write_error);
      auto& seen = settings.sidecars_seen;
      auto it = std::find_if(seen.begin(), seen.end(), [&](const auto& s) { return s.platform == platform; });
      if (it == seen.end()) {
        qz_core::SidecarSeen s;
        s.platform = std::string(platform);
        s.downloaded_version = std::string(version);
        seen.push_back(s);
      } else {
        it->downloaded_version = std::string(version);
      }
      return {};
    };
    return o;
  }
};

}  // namespace sidecar_testing
