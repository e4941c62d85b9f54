#include "qz_core/footage/scan.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <system_error>

#include "qz_core/footage/index.hpp"
#include "velto_log/log.hpp"
#include "velto_unicode/unicode.hpp"

namespace qz_core::footage {

namespace fs = std::filesystem;

namespace {

using velto_time::Instant;

constexpr const char* kTarget = "qz_core::footage";

// A folder name as text: the empty text when it is not valid UTF-8.
std::string name_text(const fs::path& p) {
  std::string name = p.filename().string();
  return velto_unicode::is_valid_utf8(name) ? name : std::string();
}

// The directory entries of `dir` that are real folders (links are not followed). `on_unreadable`
// gets each entry that cannot be examined; listing stops at an entry that cannot be read.
template <class OnFolder, class OnUnreadable>
void for_each_folder(fs::directory_iterator first, OnFolder on_folder, OnUnreadable on_unreadable) {
  std::error_code ec;
  for (fs::directory_iterator it = first; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code st_ec;
    fs::file_status st = it->symlink_status(st_ec);
    if (st_ec) {
      on_unreadable(st_ec);
      continue;
    }
    if (st.type() == fs::file_type::directory) on_folder(it->path());
  }
  if (ec) on_unreadable(ec);
}

// Walks root/<session>/<source> and calls on_source(session_id, source_id, source_folder).
// Only a root that exists and cannot be listed fails. With `warn`, unreadable entries and
// session folders are logged; otherwise they are skipped silently.
template <class OnSource>
velto_base::Status walk_sessions(const fs::path& root, bool warn, OnSource on_source) {
  std::error_code ec;
  bool exists = fs::exists(root, ec);
  if (!ec && !exists) return {};
  fs::directory_iterator sessions;
  if (!ec) sessions = fs::directory_iterator(root, ec);
  if (ec) return std::unexpected(velto_base::os_error(ec).context("read sessions_root"));

  for_each_folder(
      sessions,
      [&](const fs::path& session_dir) {
        std::string session_id = name_text(session_dir);
        std::error_code list_ec;
        fs::directory_iterator sources(session_dir, list_ec);
        if (list_ec) {
          if (warn) {
            VLOG_WARN(kTarget, "footage: skipping unreadable session {}: {}", session_dir.string(),
                      list_ec.message());
          }
          return;
        }
        for_each_folder(
            sources,
            [&](const fs::path& source_dir) { on_source(session_id, name_text(source_dir), source_dir); },
            [](const std::error_code&) {});
      },
      [&](const std::error_code& entry_ec) {
        if (warn) VLOG_WARN(kTarget, "footage: skipping unreadable session entry: {}", entry_ec.message());
      });
  return {};
}

// The source folder's index when it exists (a missing one is passed over silently).
std::optional<std::vector<Segment>> read_source_index(const fs::path& source_dir) {
  fs::path index_path = source_dir / "index.jsonl";
  std::error_code ec;
  if (fs::status(index_path, ec).type() == fs::file_type::not_found) return std::nullopt;
  auto segments = footage::read_index(index_path);
  if (!segments) {
    VLOG_WARN(kTarget, "footage: skipping unreadable index {}: {}", index_path.string(),
              segments.error().chain());
    return std::nullopt;
  }
  return std::move(*segments);
}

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

std::vector<std::pair<std::string, std::vector<Segment>>> segments_of_sources(
    std::span<const SessionSource> sources) {
  std::vector<std::pair<std::string, std::vector<Segment>>> out;
  out.reserve(sources.size());
  for (const SessionSource& source : sources) {
    auto segments = footage::read_index(source.index_path);
    if (segments) out.emplace_back(source.source_id, std::move(*segments));
  }
  return out;
}

velto_base::Result<std::vector<FootageSource>> scan_footage(const fs::path& sessions_root, Instant from,
                                                            Instant until,
                                                            std::span<const settings::SourceAlias> aliases) {
  // source id -> session id -> kept segments; both in byte order of the ids
  std::map<std::string, std::map<std::string, std::vector<Segment>>> kept;
  std::map<std::string, SourceMeta> metas;  // the first readable source.json per source id

  auto walked = walk_sessions(
      sessions_root, true,
      [&](const std::string& session_id, const std::string& source_id, const fs::path& source_dir) {
        if (!metas.contains(source_id)) {
          if (auto meta = read_source_meta(source_dir)) metas.emplace(source_id, std::move(*meta));
        }
        auto segments = read_source_index(source_dir);
        if (!segments) return;
        std::vector<Segment>* bucket = nullptr;
        for (Segment& seg : *segments) {
          if (!(seg.start_ts < until && seg.end_ts > from)) continue;
          if (!bucket) bucket = &kept[source_id][session_id];
          bucket->push_back(std::move(seg));
        }
      });
  if (!walked) return std::unexpected(std::move(walked.error()));

  std::vector<FootageSource> result;
  result.reserve(kept.size());
  for (auto& [source_id, sessions] : kept) {
    FootageSource source{source_id, {}, std::nullopt};
    for (auto& [session_id, segments] : sessions) {
      auto spans = spans_of(session_id, std::move(segments));
      source.spans.insert(source.spans.end(), std::make_move_iterator(spans.begin()),
                          std::make_move_iterator(spans.end()));
    }
    std::stable_sort(source.spans.begin(), source.spans.end(),
                     [](const FootageSpan& a, const FootageSpan& b) { return a.start_ts < b.start_ts; });
    if (auto meta = metas.find(source_id); meta != metas.end()) {
      source.label = source_label(&meta->second, aliases, source_id);
    }
    result.push_back(std::move(source));
  }
  return result;
}

velto_base::Result<std::vector<velto_time::CivilDate>> recorded_days(const fs::path& sessions_root) {
  std::set<velto_time::CivilDate> days;
  auto walked = walk_sessions(sessions_root, false,
                              [&](const std::string&, const std::string&, const fs::path& source_dir) {
                                auto segments = read_source_index(source_dir);
                                if (!segments) return;
                                for (const Segment& seg : *segments)
                                  days.insert(velto_time::local_date(seg.start_ts));
                              });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return std::vector<velto_time::CivilDate>(days.begin(), days.end());
}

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
