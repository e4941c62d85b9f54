#pragma once

// The published sidecar manifest: parsing, the one-hour in-process cache, and version comparison.

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qz_core/sidecar/http.hpp"
#include "velto_base/error.hpp"

namespace qz_core::sidecar {

// The sidecar manifest: per platform id (held in byte order) the published sidecar package.
struct CompanionFile {
  std::string file;
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
  std::string note;
  friend bool operator==(const CompanionFile&, const CompanionFile&) = default;
};

struct ManifestEntry {
  std::string label;
  std::string version;
  std::string file;
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
  std::string install_dir_hint;
  std::string docs_url;
  std::vector<CompanionFile> companions;
  friend bool operator==(const ManifestEntry&, const ManifestEntry&) = default;
};

struct Manifest {
  std::uint32_t schema = 0;
  std::map<std::string, ManifestEntry> platforms;
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// The fields of a ManifestEntry, in their order.
enum class ManifestEntryField {
  Label,
  Version,
  File,
  Url,
  Sha256,
  Size,
  InstallDirHint,
  DocsUrl,
  Companions
};
// The field an (unescaped) entry key stands for: exact and case-sensitive; nullopt for any
// other key, whose value the entry reader skips.
std::optional<ManifestEntryField> match_manifest_entry_key(std::string_view key);

// Read from its JSON text: an object (keys in any order, unknown keys skipped, a repeated known
// key failing) or an array of the values in field order; only white space around it; at most 127
// levels open at once, skipped values included. A failure's text ends with " at line L column C".
// no key required, every absent key takes its default, no key accepts null; a
// platform id given twice keeps the later entry.
velto_base::Result<Manifest> manifest_from_json(std::string_view text);

// The manifest of a response body: a reading error in the JSON reader's own text, or
// "unsupported sidecar manifest schema {n} (this build understands 1)".
velto_base::Result<Manifest> parse_manifest(std::string_view body);

// How version a compares with b ("1.2" equals "1.2.0", "1.10" is above "1.9"); none when either
// is not dotted unsigned decimal numbers after trimming white space.
std::optional<std::strong_ordering> compare_versions(std::string_view a, std::string_view b);

}  // namespace qz_core::sidecar

namespace qz_core::sidecar {

// The build's manifest address: the update host and "/sidecars/manifest.json".
std::string manifest_url();

// One cache slot of the manifest. A stored manifest is answered without a request while it is
// under an hour old (at most 3,599 whole seconds); a failed refresh answers the stored manifest
// of any age. The slot's lock is never held across a request.
class ManifestCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // An empty clock means the steady clock.
  ManifestCache(const HttpClient& client, std::string url, Clock clock = {});

  // Never fails: a failure is logged at warn ("could not fetch the sidecar manifest") and
  // answered with the stored manifest, or none.
  std::optional<Manifest> fetch();
  // The stored manifest, whatever its age, without any request.
  std::optional<Manifest> cached() const;

 private:
  const HttpClient& client_;
  std::string url_;
  Clock clock_;
  mutable std::mutex mu_;
  std::optional<std::pair<std::chrono::steady_clock::time_point, Manifest>> slot_;
};

// The process-wide cache over manifest_client() and manifest_url().
ManifestCache& manifest_cache();
std::optional<Manifest> fetch_manifest();

}  // namespace qz_core::sidecar
