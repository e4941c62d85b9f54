#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qz_core/segment.hpp"
#include "qz_core/settings.hpp"
#include "velto_base/error.hpp"

namespace qz_core {

// The source.json of a footage source folder.
struct SourceMeta {
  std::string source_id;
  SavedKind kind = SavedKind::Monitor;
  std::optional<std::string> process_name;
  std::optional<std::string> title;
  std::optional<std::uint64_t> monitor_index;
  std::optional<std::string> monitor_name;
  std::optional<std::string> monitor_path;
  friend bool operator==(const SourceMeta&, const SourceMeta&) = default;
};

// The sidecar.json endpoint file of the local API.
struct EndpointInfo {
  std::string base_url;
  std::string token;
  std::string api_version;
  friend bool operator==(const EndpointInfo&, const EndpointInfo&) = default;
};

// The run-state.json file. started_at is kept as the writer formatted it.
struct RunState {
  bool clean = false;
  std::uint32_t pid = 0;
  std::string started_at;
  std::string version;
  friend bool operator==(const RunState&, const RunState&) = default;
};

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

// Readers of one record from its JSON text: an object (keys in any order, unknown keys skipped,
// a repeated known key failing) or an array of the values in field order; only white space
// around it; at most 127 levels open at once, skipped values included. A failure's text ends
// with " at line L column C".
//
// Segment: seq, path, start_ts and end_ts all required; the instants are RFC 3339 ("T", "t" or
// a space; "Z", an offset under a day or "UTC"), converted to UTC.
velto_base::Result<Segment> segment_from_json(std::string_view line);
// SourceMeta: source_id and kind required, the rest optional (null or absent is none). Read
// from the file's raw bytes: a key or text that is not UTF-8 fails the record.
velto_base::Result<SourceMeta> source_meta_from_json(std::string_view bytes);
// EndpointInfo and RunState: every key required.
velto_base::Result<EndpointInfo> endpoint_info_from_json(std::string_view text);
velto_base::Result<RunState> run_state_from_json(std::string_view text);
// Manifest: no key required, every absent key takes its default, no key accepts null; a
// platform id given twice keeps the later entry.
velto_base::Result<Manifest> manifest_from_json(std::string_view text);

}  // namespace qz_core
