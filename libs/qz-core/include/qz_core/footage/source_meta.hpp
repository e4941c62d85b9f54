#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qz_core/settings/settings.hpp"
#include "velto_base/error.hpp"

namespace qz_core::footage {

// The source.json of a footage source folder.
struct SourceMeta {
  std::string source_id;
  settings::SavedKind kind = settings::SavedKind::Monitor;
  std::optional<std::string> process_name;
  std::optional<std::string> title;
  std::optional<std::uint64_t> monitor_index;
  std::optional<std::string> monitor_name;
  std::optional<std::string> monitor_path;
  friend bool operator==(const SourceMeta&, const SourceMeta&) = default;
};

// Read from its JSON text: an object (keys in any order, unknown keys skipped, a repeated known
// key failing) or an array of the values in field order; only white space around it; at most 127
// levels open at once, skipped values included. A failure's text ends with " at line L column C".
// source_id and kind required, the rest optional (null or absent is none). Read
// from the file's raw bytes: a key or text that is not UTF-8 fails the record.
velto_base::Result<SourceMeta> source_meta_from_json(std::string_view bytes);

// Writes source.json into `source_folder` (made with its parents): compact JSON with all seven
// keys in order, null for an absent value, replacing any earlier file whole.
velto_base::Status write_source_meta(const std::filesystem::path& source_folder, const SourceMeta& meta);
// The folder's source.json; none when it is missing, unreadable or does not read.
std::optional<SourceMeta> read_source_meta(const std::filesystem::path& source_folder);
// The alias that names this source, or nullptr. Windows: same process name (exact), and the
// longest keyword found in the title, both lowered (the earlier alias wins a tie). Monitors:
// the first alias with the same device path, or, where either has none, the same index.
const settings::SourceAlias* find_source_alias(const SourceMeta& meta,
                                               std::span<const settings::SourceAlias> aliases);
// A matching alias's nickname, else the metadata's own title or monitor name, else `fallback`;
// texts that are blank after trimming do not count.
std::string source_label(const SourceMeta* meta, std::span<const settings::SourceAlias> aliases,
                         std::string_view fallback);

}  // namespace qz_core::footage
