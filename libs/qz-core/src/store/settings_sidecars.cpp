#include <algorithm>

#include "qz_core/store/settings.hpp"
#include "store/settings_rmw.hpp"

namespace qz_core::store {
namespace {

// The first entry of the platform: the one the updates touch when a list holds several.
settings::SidecarSeen* first_entry(std::vector<settings::SidecarSeen>& list, std::string_view platform) {
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const settings::SidecarSeen& s) { return s.platform == platform; });
  return it == list.end() ? nullptr : &*it;
}

}  // namespace

Status record_sidecar_seen(Store& store, std::string_view platform, std::string_view version) {
  std::string now = to_rfc3339(store.now());
  return detail::as_status(detail::modify_settings(store, [&](settings::Settings& s) {
    settings::SidecarSeen entry{std::string(platform), std::string(version), now, std::nullopt, "", false};
    if (const settings::SidecarSeen* found = first_entry(s.sidecars_seen, platform)) {
      if (found->version == version) return false;
      entry.downloaded_version = found->downloaded_version;
      entry.last_seen = found->last_seen;
      entry.heartbeats = found->heartbeats;
    }
    std::erase_if(s.sidecars_seen, [&](const settings::SidecarSeen& x) { return x.platform == platform; });
    s.sidecars_seen.push_back(std::move(entry));
    return true;
  }));
}

Status touch_sidecar_seen(Store& store, std::string_view platform, bool heartbeat) {
  std::string now = to_rfc3339(store.now());
  return detail::as_status(detail::modify_settings(store, [&](settings::Settings& s) {
    if (settings::SidecarSeen* found = first_entry(s.sidecars_seen, platform)) {
      found->last_seen = now;
      found->heartbeats = found->heartbeats || heartbeat;
    } else {
      s.sidecars_seen.push_back({std::string(platform), "", "", std::nullopt, now, heartbeat});
    }
    return true;
  }));
}

Status set_sidecar_downloaded(Store& store, std::string_view platform, std::string_view version) {
  return detail::as_status(detail::modify_settings(store, [&](settings::Settings& s) {
    if (settings::SidecarSeen* found = first_entry(s.sidecars_seen, platform)) {
      found->downloaded_version = std::string(version);
    } else {
      s.sidecars_seen.push_back({std::string(platform), "", "", std::string(version), "", false});
    }
    return true;
  }));
}

Result<std::vector<settings::SidecarSeen>> load_sidecars_seen(Store& store) {
  auto s = VELTO_TRY(load_settings(store));
  return std::move(s.sidecars_seen);
}

}  // namespace qz_core::store
