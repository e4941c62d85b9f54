#include "qz_core/footage.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

namespace qz_core::footage {

namespace {

using velto_time::Instant;

constexpr velto_time::CivilDate kLastDate{262143, 12, 31};

Instant local_midnight(const velto_time::CivilDate& day) {
  auto at = velto_time::local_to_unix(day.year, day.month, day.day, 0, 0, 0);
  if (!at.empty()) return Instant{at.front(), 0};  // the earlier of a repeated midnight
  // Skipped midnight: the day begins when the clocks jump, the first instant with its date.
  if (auto jump = velto_time::local_gap_end(day.year, day.month, day.day, 0, 0, 0)) return Instant{*jump, 0};
  return Instant{velto_time::civil_to_unix(day.year, day.month, day.day, 0, 0, 0), 0};
}

// Whole seconds from a to b, truncated toward zero.
std::int64_t whole_secs_between(const Instant& a, const Instant& b) {
  return std::chrono::duration_cast<std::chrono::seconds>(velto_time::difference(a, b)).count();
}

}  // namespace

std::vector<FootageSpan> spans_of(const std::string& session_id, std::vector<Segment> segments) {
  std::stable_sort(segments.begin(), segments.end(),
                   [](const Segment& a, const Segment& b) { return a.start_ts < b.start_ts; });
  std::vector<FootageSpan> spans;
  for (const Segment& seg : segments) {
    if (!spans.empty()) {
      FootageSpan& last = spans.back();
      // An overlap gives a negative gap and always joins.
      if (seg.start_ts >= last.start_ts && whole_secs_between(last.end_ts, seg.start_ts) < kJoinGapSecs) {
        last.end_ts = std::max(last.end_ts, seg.end_ts);
        continue;
      }
    }
    spans.push_back(FootageSpan{session_id, seg.start_ts, seg.end_ts});
  }
  return spans;
}

std::pair<Instant, Instant> local_day_range(const velto_time::CivilDate& day) {
  Instant start = local_midnight(day);
  Instant end = day == kLastDate ? start : local_midnight(velto_time::next_day(day));
  return {start, end};
}

std::vector<FootageSession> group_sessions(std::span<const FootageSource> sources) {
  struct Group {
    Instant start, end;
    std::set<std::string> sources;
  };
  std::map<std::string, Group> groups;  // ascending session ids, byte for byte
  for (const FootageSource& source : sources) {
    for (const FootageSpan& span : source.spans) {
      auto [it, fresh] = groups.try_emplace(span.session_id, Group{span.start_ts, span.end_ts, {}});
      Group& g = it->second;
      g.start = std::min(g.start, span.start_ts);
      g.end = std::max(g.end, span.end_ts);
      g.sources.insert(source.source_id);
    }
  }
  std::vector<FootageSession> sessions;
  sessions.reserve(groups.size());
  for (auto& [id, g] : groups)
    sessions.push_back(FootageSession{id, g.start, g.end, g.sources.size()});
  // Stable over the ascending ids, so equal starts stay ordered by id.
  std::stable_sort(sessions.begin(), sessions.end(),
                   [](const FootageSession& a, const FootageSession& b) { return a.start_ts < b.start_ts; });
  return sessions;
}

}  // namespace qz_core::footage
