#pragma once

#include <filesystem>
#include <vector>

#include "qz_core/footage/segment.hpp"
#include "velto_base/error.hpp"

namespace qz_core::footage {

// Reads a source's index.jsonl: one Segment per line, in file order, neither sorted nor
// deduplicated. A line that does not read as exactly one Segment (a torn last line, a line of
// bytes that are not UTF-8, two objects on one line) is left out with a warning naming its
// physical line number; the others are kept. Blank lines are skipped silently. Fails only when
// the file cannot be read ("read {path}"). Holds the index's lock while reading the file.
velto_base::Result<std::vector<Segment>> read_index(const std::filesystem::path& path);

}  // namespace qz_core::footage
