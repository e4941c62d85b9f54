#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "velto_base/error.hpp"
#include "velto_time/time.hpp"

namespace qz_core::footage {

// One line of a source folder's index.jsonl: one finished footage segment. start_ts is the
// instant of the segment's media time 0; end_ts is start_ts plus the time it was recorded for.
struct Segment {
  std::uint64_t seq = 0;
  std::filesystem::path path;
  velto_time::Instant start_ts;
  velto_time::Instant end_ts;

  friend bool operator==(const Segment&, const Segment&) = default;
};

// ---- The index line: one codec for the reader, the recorder's appender and retention's rewrite.

// A segment from one line. Read from its JSON text: an object (keys in any order, unknown keys skipped, a
// repeated known key failing) or an array of the values in field order; only white space around it; at most
// 127 levels open at once, skipped values included. A failure's text ends with " at line L column C". seq,
// path, start_ts and end_ts all required; the instants are RFC 3339 ("T", "t" or a space; "Z", an offset
// under a day or "UTC"), converted to UTC.
velto_base::Result<Segment> segment_from_json(std::string_view line);
// A line of an index.jsonl file: segment_from_json, but only an object is a segment; an array is
// "invalid type: sequence, expected struct Segment at line 1 column C".
velto_base::Result<Segment> segment_from_index_line(std::string_view line);

// The line without its newline: {"seq":N,"path":"...","start_ts":"...Z","end_ts":"...Z"}. Fails
// under "serialize segment" (a path that is not valid UTF-8: "path contains invalid UTF-8
// characters").
velto_base::Result<std::string> index_line(const Segment& segment);

// An instant in the index's form: RFC 3339 in UTC with "Z" and a fraction of 3, 6 or 9 digits only
// when the sub-second part is not zero.
std::string index_timestamp(const velto_time::Instant& t);

}  // namespace qz_core::footage
