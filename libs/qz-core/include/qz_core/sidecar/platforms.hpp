#pragma once

// The supported trading platforms and the state of each one's sidecar.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qz_core/api/registry.hpp"
#include "qz_core/settings/settings.hpp"
#include "qz_core/sidecar/install_dirs.hpp"
#include "qz_core/sidecar/manifest.hpp"

namespace qz_core::sidecar {

struct SidecarPlatform {
  std::string_view id;
  std::string_view label;
  std::string_view install_dir_hint;
  std::string_view guide_anchor;
  bool beta = false;
};

// "sierra", "ninjatrader", "motivewave", "quantower", "atas": the order of every answer.
std::span<const SidecarPlatform> platforms();
// The platform's guide on the product's website: ".../docs/guides/getting-trades-in/#{anchor}".
std::string guide_url(const SidecarPlatform& platform);

enum class SidecarState { Stale, UpToDate, Unknown, Newer, Missing, Offline, NotPublished };
// "stale", "up-to-date", "unknown", "newer", "missing", "offline", "not-published".
std::string_view state_text(SidecarState state);

struct SidecarStatus {
  std::string platform;
  std::string label;
  SidecarState state = SidecarState::Offline;
  std::optional<std::string> installed;
  std::optional<std::string> latest;
  std::optional<std::string> downloaded;
  bool needs_update = false;
  std::string file;
  std::string install_dir_hint;
  std::string docs_url;
  std::string archetype = "local";
  bool live = false;
  std::optional<std::uint64_t> since_secs;
  bool ingest_seen = false;
  bool test_passed = false;
  bool heartbeats = false;
  std::optional<std::string> last_seen;
  std::optional<std::string> account_filter;
  bool beta = false;
  friend bool operator==(const SidecarStatus&, const SidecarStatus&) = default;
};

struct SetupCandidate {
  std::string platform;
  std::string label;
  friend bool operator==(const SetupCandidate&, const SetupCandidate&) = default;
};

using PublishedPlatforms = std::map<std::string, ManifestEntry>;
// Per published platform with a file: where that file stands in the platform's install folders.
using MissingFiles = std::map<std::string, FilePresence, std::less<>>;

// `published` is the manifest's platforms, or null without a manifest (then the map is empty).
// A file name that is not bare gets no outcome.
MissingFiles missing_sidecar_files(const PublishedPlatforms* published, const InstallBases& bases);

// One status per table row, in table order.
std::vector<SidecarStatus> build_statuses(const PublishedPlatforms* published,
                                          const std::vector<settings::SidecarSeen>& seen,
                                          const std::vector<api::LivenessSnapshotEntry>& liveness,
                                          const MissingFiles& missing);

// The non-beta platforms installed here whose published sidecar file is not in place, never
// offered, never reported and never downloaded.
std::vector<SetupCandidate> setup_candidates(const PublishedPlatforms* published,
                                             const std::vector<settings::SidecarSeen>& seen,
                                             const MissingFiles& missing,
                                             const std::vector<std::string>& offered);

// Compact JSON answers, keys in the order of the records.
std::string to_json(const std::vector<SidecarStatus>& statuses);
std::string to_json(const std::vector<SetupCandidate>& candidates);

}  // namespace qz_core::sidecar
