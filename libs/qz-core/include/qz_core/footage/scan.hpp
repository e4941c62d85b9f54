#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "qz_core/footage/segment.hpp"
#include "qz_core/footage/source_meta.hpp"
#include "qz_core/settings/settings.hpp"
#include "velto_base/error.hpp"
#include "velto_time/local_time.hpp"
#include "velto_time/time.hpp"

namespace qz_core::footage {

// The recorded footage as it lies under the sessions root: one folder per session, in each
// one folder per source with its index.jsonl and source.json.

// ---- segments of the live sources ----

// One footage source of a recording session: its id and the path of its index.jsonl (whose
// folder holds its source.json).
struct SessionSource {
  std::string source_id;
  std::filesystem::path index_path;

  friend bool operator==(const SessionSource&, const SessionSource&) = default;
};

// The segments of each source whose index can be read, in input order; the others are left out
// without a word.
std::vector<std::pair<std::string, std::vector<Segment>>> segments_of_sources(
    std::span<const SessionSource> sources);

// ---- the scan ----

// One continuous stretch of one source's footage within one session. Built from whole
// segments, so it may begin before and end after the window it was scanned for.
struct FootageSpan {
  std::string session_id;
  velto_time::Instant start_ts;
  velto_time::Instant end_ts;

  friend bool operator==(const FootageSpan&, const FootageSpan&) = default;
};

// One source with footage in the scanned window, over every session that recorded it.
struct FootageSource {
  std::string source_id;
  std::vector<FootageSpan> spans;    // by start
  std::optional<std::string> label;  // when some session held a readable source.json for it

  friend bool operator==(const FootageSource&, const FootageSource&) = default;
};

// One recording session of a scan's result.
struct FootageSession {
  std::string session_id;
  velto_time::Instant start_ts;  // earliest span start, over all sources
  velto_time::Instant end_ts;    // latest span end
  std::size_t source_count = 0;  // distinct sources with a span in it

  friend bool operator==(const FootageSession&, const FootageSession&) = default;
};

// A segment joins the span before it when it starts less than this many whole seconds after
// the span's end.
inline constexpr std::int64_t kJoinGapSecs = 9;

// The spans of one source's segments of one session (in any order).
std::vector<FootageSpan> spans_of(const std::string& session_id, std::vector<Segment> segments);

// The footage of every source overlapping (from, until): segments that start before `until`
// and end after `from`, joined into spans per session, sources in byte order of their ids.
// A missing root gives an empty list; only a root that cannot be listed fails
// ("read sessions_root"); damage below it costs only the damaged part, with a warning.
velto_base::Result<std::vector<FootageSource>> scan_footage(const std::filesystem::path& sessions_root,
                                                            velto_time::Instant from,
                                                            velto_time::Instant until,
                                                            std::span<const settings::SourceAlias> aliases);

// The local calendar days on which any segment starts, ascending.
velto_base::Result<std::vector<velto_time::CivilDate>> recorded_days(
    const std::filesystem::path& sessions_root);

// The UTC window [start, end) of a local calendar day. Where midnight occurs twice the earlier
// one counts; where clocks jump over it the day starts at the jump.
std::pair<velto_time::Instant, velto_time::Instant> local_day_range(const velto_time::CivilDate& day);

// One record per session of a scan, by start, then session id.
std::vector<FootageSession> group_sessions(std::span<const FootageSource> sources);

}  // namespace qz_core::footage
