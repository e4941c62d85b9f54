#include "qz_core/sidecar/platforms.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "qz_core/sidecar/download.hpp"
#include "qz_core/sidecar/manifest.hpp"
#include "sidecar/config.hpp"
#include "velto_json/writer.hpp"

namespace qz_core::sidecar {

namespace {

constexpr std::array<SidecarPlatform, 5> kPlatforms{{
    {"sierra", "Sierra Chart", "Sierra Chart's Data folder", "sierra-chart", false},
    {"ninjatrader", "NinjaTrader", "NinjaTrader's bin\\Custom folder", "ninjatrader", false},
    {"motivewave", "MotiveWave", "MotiveWave's extensions folder", "motivewave", false},
    {"quantower", "Quantower", "Quantower's Settings\\Scripts\\Strategies folder", "quantower", true},
    {"atas", "ATAS X", "ATAS X's Indicators folder", "atas-x", true},
}};

const ManifestEntry* entry_of(const PublishedPlatforms* published, std::string_view id) {
  if (published == nullptr) return nullptr;
  auto it = published->find(std::string(id));
  return it == published->end() ? nullptr : &it->second;
}

const settings::SidecarSeen* first_seen_of(const std::vector<settings::SidecarSeen>& seen,
                                           std::string_view id) {
  auto it = std::find_if(seen.begin(), seen.end(),
                         [&](const settings::SidecarSeen& s) { return s.platform == id; });
  return it == seen.end() ? nullptr : &*it;
}

const api::LivenessSnapshotEntry* liveness_of(const std::vector<api::LivenessSnapshotEntry>& liveness,
                                              std::string_view id) {
  auto it = std::find_if(liveness.begin(), liveness.end(),
                         [&](const api::LivenessSnapshotEntry& e) { return e.platform == id; });
  return it == liveness.end() ? nullptr : &*it;
}

std::optional<FilePresence> presence_of(const MissingFiles& missing, std::string_view id) {
  auto it = missing.find(id);
  if (it == missing.end()) return std::nullopt;
  return it->second;
}

std::string non_empty_or(const std::string& value, std::string_view fallback) {
  return value.empty() ? std::string(fallback) : value;
}

SidecarState version_state(const ManifestEntry* entry, const std::optional<std::string>& installed,
                           bool has_manifest) {
  if (!has_manifest) return SidecarState::Offline;
  if (entry == nullptr) return SidecarState::NotPublished;
  if (!installed) return SidecarState::Unknown;
  auto order = sidecar::compare_versions(*installed, entry->version);
  if (!order) return SidecarState::Unknown;
  if (*order < 0) return SidecarState::Stale;
  if (*order > 0) return SidecarState::Newer;
  return SidecarState::UpToDate;
}

}  // namespace

std::span<const SidecarPlatform> platforms() {
  return kPlatforms;
}

std::string guide_url(const SidecarPlatform& platform) {
  return fmt::format("{}/docs/guides/getting-trades-in/#{}", config::website(), platform.guide_anchor);
}

std::string_view state_text(SidecarState state) {
  switch (state) {
    case SidecarState::Stale:
      return "stale";
    case SidecarState::UpToDate:
      return "up-to-date";
    case SidecarState::Unknown:
      return "unknown";
    case SidecarState::Newer:
      return "newer";
    case SidecarState::Missing:
      return "missing";
    case SidecarState::Offline:
      return "offline";
    case SidecarState::NotPublished:
      return "not-published";
  }
  return "unknown";
}

MissingFiles missing_sidecar_files(const PublishedPlatforms* published, const InstallBases& bases) {
  MissingFiles out;
  for (const auto& row : kPlatforms) {
    const ManifestEntry* entry = entry_of(published, row.id);
    if (entry == nullptr || entry->file.empty()) continue;
    // The file name comes from the manifest and is joined onto real folders.
    if (!sidecar::check_bare_name("file", entry->file)) continue;
    out.emplace(std::string(row.id), file_installed(row.id, entry->file, bases));
  }
  return out;
}

std::vector<SidecarStatus> build_statuses(const PublishedPlatforms* published,
                                          const std::vector<settings::SidecarSeen>& seen,
                                          const std::vector<api::LivenessSnapshotEntry>& liveness,
                                          const MissingFiles& missing) {
  std::vector<SidecarStatus> out;
  for (const auto& row : kPlatforms) {
    const ManifestEntry* entry = entry_of(published, row.id);
    const settings::SidecarSeen* s = first_seen_of(seen, row.id);
    const api::LivenessSnapshotEntry* live = liveness_of(liveness, row.id);

    SidecarStatus st;
    st.platform = std::string(row.id);
    st.label = entry != nullptr ? non_empty_or(entry->label, row.label) : std::string(row.label);
    if (s != nullptr && !s->version.empty()) st.installed = s->version;
    if (entry != nullptr) st.latest = entry->version;
    if (s != nullptr) st.downloaded = s->downloaded_version;
    st.file = entry != nullptr ? entry->file : std::string();
    st.install_dir_hint = entry != nullptr ? non_empty_or(entry->install_dir_hint, row.install_dir_hint)
                                           : std::string(row.install_dir_hint);
    st.docs_url = entry != nullptr ? non_empty_or(entry->docs_url, guide_url(row)) : guide_url(row);
    if (live != nullptr) {
      st.live = live->live;
      st.since_secs = live->since_secs;
      st.ingest_seen = live->ingest_seen;
      st.test_passed = live->test_passed;
      st.account_filter = live->account_filter;
    }
    st.heartbeats = (s != nullptr && s->heartbeats) || (live != nullptr && live->heartbeats);
    if (s != nullptr && !s->last_seen.empty()) st.last_seen = s->last_seen;
    st.beta = row.beta;

    st.state = version_state(entry, st.installed, published != nullptr);
    // Only a published platform can be missing; offline and not-published stay as they are.
    bool published_row = published != nullptr && entry != nullptr;
    if (published_row && st.installed && !st.live && presence_of(missing, row.id) == FilePresence::Absent)
      st.state = SidecarState::Missing;

    if (st.state == SidecarState::Stale) {
      bool have_published = false;
      if (st.downloaded) {
        auto order = sidecar::compare_versions(*st.downloaded, entry->version);
        have_published = order && *order >= 0;
      }
      st.needs_update = !have_published;
    }
    out.push_back(std::move(st));
  }
  return out;
}

std::vector<SetupCandidate> setup_candidates(const PublishedPlatforms* published,
                                             const std::vector<settings::SidecarSeen>& seen,
                                             const MissingFiles& missing,
                                             const std::vector<std::string>& offered) {
  std::vector<SetupCandidate> out;
  for (const auto& row : kPlatforms) {
    if (row.beta) continue;
    const ManifestEntry* entry = entry_of(published, row.id);
    if (entry == nullptr || entry->file.empty()) continue;
    if (presence_of(missing, row.id) != FilePresence::Absent) continue;
    if (std::find(offered.begin(), offered.end(), row.id) != offered.end()) continue;
    bool known = std::any_of(seen.begin(), seen.end(), [&](const settings::SidecarSeen& s) {
      return s.platform == row.id && (!s.version.empty() || s.downloaded_version.has_value());
    });
    if (known) continue;
    out.push_back({std::string(row.id), non_empty_or(entry->label, row.label)});
  }
  return out;
}

std::string to_json(const std::vector<SidecarStatus>& statuses) {
  std::string out;
  velto_json::Writer w(out);
  w.begin_array();
  for (const auto& s : statuses) {
    w.begin_object();
    w.key("platform").string(s.platform);
    w.key("label").string(s.label);
    w.key("state").string(state_text(s.state));
    w.key("installed");
    w.string_or_null(s.installed);
    w.key("latest");
    w.string_or_null(s.latest);
    w.key("downloaded");
    w.string_or_null(s.downloaded);
    w.key("needs_update").boolean(s.needs_update);
    w.key("file").string(s.file);
    w.key("install_dir_hint").string(s.install_dir_hint);
    w.key("docs_url").string(s.docs_url);
    w.key("archetype").string(s.archetype);
    w.key("live").boolean(s.live);
    w.key("since_secs");
    if (s.since_secs) {
      w.unsigned_integer(*s.since_secs);
    } else {
      w.null();
    }
    w.key("ingest_seen").boolean(s.ingest_seen);
    w.key("test_passed").boolean(s.test_passed);
    w.key("heartbeats").boolean(s.heartbeats);
    w.key("last_seen");
    w.string_or_null(s.last_seen);
    w.key("account_filter");
    w.string_or_null(s.account_filter);
    w.key("beta").boolean(s.beta);
    w.end_object();
  }
  w.end_array();
  return out;
}

std::string to_json(const std::vector<SetupCandidate>& candidates) {
  std::string out;
  velto_json::Writer w(out);
  w.begin_array();
  for (const auto& c : candidates)
    w.begin_object().key("platform").string(c.platform).key("label").string(c.label).end_object();
  w.end_array();
  return out;
}

}  // namespace qz_core::sidecar
