#include "commands/footage.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "commands/day.hpp"
#include "commands/export_file.hpp"
#include "commands/session_tree.hpp"
#include "core/delete_clips.hpp"
#include "qz_core/footage/index.hpp"
#include "qz_core/orchestrator/orchestrator.hpp"
#include "qz_core/recovery/recovery.hpp"
#include "qz_core/retention/retention.hpp"
#include "qz_core/store/markers.hpp"
#include "qz_core/store/settings.hpp"
#include "recorder/recorder.hpp"
#include "velto_base/uuid.hpp"
#include "velto_json/error.hpp"
#include "velto_log/log.hpp"
#include "velto_unicode/unicode.hpp"

namespace app::commands {

namespace {

namespace fs = std::filesystem;
namespace store = qz_core::store;
namespace footage = qz_core::footage;
namespace retention = qz_core::retention;
using velto_json::Writer;

constexpr std::string_view kLogTarget = "commands";
constexpr std::size_t kCsvBuffer = 8 * 1024;

Answer json_of(const auto& write) {
  std::string out;
  Writer w(out);
  write(w);
  return Answer::json(std::move(out));
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// ---- CSV ----------------------------------------------------------------------------------

// A spreadsheet evaluates a cell that begins with one of these; a leading "'" keeps it text.
bool formula_lead(std::string_view text) {
  if (text.empty()) return false;
  const char c = text.front();
  return c == '=' || c == '+' || c == '-' || c == '@' || c == '\t' || c == '\r';
}

void append_field(std::string& out, std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += text;
    return;
  }
  out += '"';
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// A cell of text typed by a user or sent by a platform.
void append_text(std::string& out, std::string_view text) {
  if (!formula_lead(text)) return append_field(out, text);
  std::string guarded;
  guarded.reserve(text.size() + 1);
  guarded += '\'';
  guarded += text;
  append_field(out, guarded);
}

void append_optional_text(std::string& out, const std::optional<std::string>& text) {
  if (text) append_text(out, std::string_view(*text));
}

void append_real(std::string& out, double x) {
  out += velto_json::format_f64(x);
}

const char* bool_text(bool b) {
  return b ? "true" : "false";
}

// ---- Sessions ---------------------------------------------------------------------------

std::string session_instant(const velto_time::Instant& t) {
  return velto_time::to_rfc3339(t);
}

// The guard's two rules for a session whose newest video file is `newest`; the reason, or none.
std::optional<std::string_view> blocked_reason(std::string_view session_id,
                                               const std::optional<velto_time::Instant>& newest,
                                               const std::optional<std::string>& active_session,
                                               const std::optional<velto_time::Instant>& cutoff) {
  if (active_session && *active_session == session_id) return kRecordingBlocked;
  if (cutoff && newest && *newest >= *cutoff) return kOpenTradeBlocked;
  return std::nullopt;
}

std::optional<velto_time::Instant> newest_of(const std::map<std::string, velto_time::Instant>& newest,
                                             const std::string& session_id) {
  const auto it = newest.find(session_id);
  if (it == newest.end()) return std::nullopt;
  return it->second;
}

SessionItem row_of(const footage::FootageSession& summary, std::uint64_t size_bytes,
                   const std::optional<velto_time::Instant>& newest, const FootageGuard& guard) {
  SessionItem item;
  item.session_id = summary.session_id;
  item.start_ts = session_instant(summary.start_ts);
  item.end_ts = session_instant(summary.end_ts);
  item.source_count = summary.source_count;
  item.size_bytes = size_bytes;
  if (auto reason = blocked_reason(summary.session_id, newest, guard.active_session, guard.cutoff))
    item.blocked = std::string(*reason);
  return item;
}

// What a day's indexes say of one session: the first and last instant of its footage that
// overlaps the window, and the sources with such footage.
struct DaySession {
  velto_time::Instant start;
  velto_time::Instant end;
  std::set<std::string> sources;
};

// A folder name as text: empty when it is not UTF-8 (so such sessions, and such sources, share
// one name, as the footage scan has them).
std::string name_text(const fs::path& p) {
  std::string name = p.filename().string();
  return velto_unicode::is_valid_utf8(name) ? name : std::string();
}

// The real folders among the entries (links never followed); stops at an entry that cannot be read.
template <class OnFolder>
void for_each_folder(fs::directory_iterator it, bool warn, OnFolder on_folder) {
  std::error_code ec;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code st_ec;
    const fs::file_status st = it->symlink_status(st_ec);
    if (st_ec) {
      if (warn) VLOG_WARN(kLogTarget, "footage: skipping unreadable session entry: {}", st_ec.message());
      continue;
    }
    if (st.type() == fs::file_type::directory) on_folder(it->path());
  }
  if (ec && warn) VLOG_WARN(kLogTarget, "footage: skipping unreadable session entry: {}", ec.message());
}

// The footage scan of the window reduced to what a row needs: per session, from each source's
// index read once, the bounds of the segments that overlap [from, until). Only a root that
// exists and cannot be listed fails.
velto_base::Result<std::map<std::string, DaySession>> sessions_in_window(const fs::path& root,
                                                                         velto_time::Instant from,
                                                                         velto_time::Instant until) {
  std::map<std::string, DaySession> sessions;
  std::error_code ec;
  const bool exists = fs::exists(root, ec);
  if (!ec && !exists) return sessions;
  fs::directory_iterator listing;
  if (!ec) listing = fs::directory_iterator(root, ec);
  if (ec) return std::unexpected(velto_base::os_error(ec).context("read sessions_root"));
  for_each_folder(listing, true, [&](const fs::path& session_dir) {
    std::error_code list_ec;
    fs::directory_iterator sources(session_dir, list_ec);
    if (list_ec) {
      VLOG_WARN(kLogTarget, "footage: skipping unreadable session {}: {}", session_dir.string(),
                list_ec.message());
      return;
    }
    const std::string session_id = name_text(session_dir);
    for_each_folder(sources, false, [&](const fs::path& source_dir) {
      const fs::path index = source_dir / "index.jsonl";
      std::error_code st_ec;
      if (fs::status(index, st_ec).type() == fs::file_type::not_found) return;
      auto segments = footage::read_index(index);
      if (!segments) {
        VLOG_WARN(kLogTarget, "footage: skipping unreadable index {}: {}", index.string(),
                  segments.error().chain());
        return;
      }
      DaySession* s = nullptr;
      for (const auto& seg : *segments) {
        if (!(seg.start_ts < until && seg.end_ts > from)) continue;
        if (s == nullptr) {
          auto [it, fresh] = sessions.try_emplace(session_id, DaySession{seg.start_ts, seg.end_ts, {}});
          s = &it->second;
          s->sources.insert(name_text(source_dir));
        }
        s->start = std::min(s->start, seg.start_ts);
        s->end = std::max(s->end, seg.end_ts);
      }
    });
  });
  return sessions;
}

std::vector<qz_core::settings::SourceAlias> source_aliases(store::Store& s) {
  return store::load_source_aliases(s).value_or(std::vector<qz_core::settings::SourceAlias>{});
}

// ---- Retro clips ------------------------------------------------------------------------

// The first span of the source's footage that holds `at`, half-open.
const footage::FootageSpan* span_at(const std::vector<footage::FootageSource>& sources,
                                    std::string_view source_id, const velto_time::Instant& at) {
  const auto source = std::find_if(sources.begin(), sources.end(),
                                   [&](const footage::FootageSource& s) { return s.source_id == source_id; });
  if (source == sources.end()) return nullptr;
  for (const auto& span : source->spans)
    if (span.start_ts <= at && at < span.end_ts) return &span;
  return nullptr;
}

}  // namespace

// ---- The guard --------------------------------------------------------------------------

FootageGuard footage_needed_since(const core::CoreHandle& core) {
  FootageGuard guard;
  if (core.engine) {
    std::lock_guard engine(core.engine->mutex);
    if (const auto oldest = retention::oldest_open_entry(core.engine->engine)) {
      const auto timing = core.clip_timing ? core.clip_timing->get() : qz_core::clip::ClipTiming{};
      guard.cutoff = retention::protection_cutoff(*oldest, timing.lead_in_secs, timing.segment_secs);
    }
  }
  if (core.recorder) {
    std::lock_guard recorder(core.recorder->mutex);
    if (recorder::recording_active(core.recorder->recorder))
      guard.active_session = core.recorder->recorder.config.session_id;
  }
  return guard;
}

bool valid_session_id(std::string_view id) {
  const bool blank = std::all_of(id.begin(), id.end(), is_blank);
  if (blank) return false;
  if (id.find_first_of("/\\:") != std::string_view::npos) return false;
  if (id.find("..") != std::string_view::npos) return false;
  if (fs::path(id).is_absolute()) return false;
  // Every session folder is named by a version-4 UUID; anything else ("." included) names no session.
  return velto_base::is_uuid_v4(id);
}

std::map<std::string, velto_time::Instant> latest_footage_per_session(const fs::path& sessions_root) {
  std::map<std::string, velto_time::Instant> newest;
  auto entries = retention::scan_sessions(sessions_root);
  if (!entries) return newest;
  for (const auto& e : *entries) {
    if (e.path.extension() != ".mp4") continue;
    auto [it, inserted] = newest.emplace(e.session, e.modified);
    if (!inserted && it->second < e.modified) it->second = e.modified;
  }
  return newest;
}

void write_json(Writer& w, const SessionItem& item) {
  w.begin_object()
      .key("session_id")
      .string(item.session_id)
      .key("start_ts")
      .string(item.start_ts)
      .key("end_ts")
      .string(item.end_ts)
      .key("source_count")
      .unsigned_integer(item.source_count)
      .key("size_bytes")
      .unsigned_integer(item.size_bytes)
      .key("blocked")
      .string_or_null(item.blocked)
      .end_object();
}

SessionItem session_item(const footage::FootageSession& summary, const fs::path& sessions_root,
                         const std::map<std::string, velto_time::Instant>& newest,
                         const std::optional<std::string>& active_session,
                         const std::optional<velto_time::Instant>& cutoff) {
  return row_of(summary, retention::dir_size(sessions_root / summary.session_id),
                newest_of(newest, summary.session_id), FootageGuard{active_session, cutoff});
}

velto_base::Result<std::vector<SessionItem>> list_sessions_blocking(
    const fs::path& sessions_root, velto_time::Instant from, velto_time::Instant until,
    std::span<const qz_core::settings::SourceAlias> aliases, const FootageGuard& guard) {
  // Source labels never reach a row, so the aliases change nothing here.
  (void)aliases;
  auto sessions = sessions_in_window(sessions_root, from, until);
  if (!sessions) return std::unexpected(std::move(sessions.error()));
  std::optional<std::map<std::string, velto_time::Instant>> shared_newest;
  std::vector<SessionItem> items;
  items.reserve(sessions->size());
  // By id, not by time: the page keeps its rows in place while a session grows.
  for (const auto& [id, s] : *sessions) {
    const footage::FootageSession summary{id, s.start, s.end, s.sources.size()};
    if (id.empty()) {
      // Folders whose names are not UTF-8 share this row, counted as the row builder counts it.
      if (!shared_newest) shared_newest = latest_footage_per_session(sessions_root);
      items.push_back(
          session_item(summary, sessions_root, *shared_newest, guard.active_session, guard.cutoff));
      continue;
    }
    // One walk gives the bytes and the newest video file; only the listed sessions are walked.
    const SessionTree tree = walk_session_tree(sessions_root / id);
    items.push_back(row_of(summary, tree.size_bytes, tree.newest_video, guard));
  }
  return items;
}

velto_base::Status delete_session_blocking(const fs::path& sessions_root, std::string_view session_id,
                                           const FootageGuard& guard) {
  // The id is a UUID, so the session's own walk finds what the whole root's map would hold for it.
  const SessionTree tree = walk_session_tree(sessions_root / session_id);
  if (auto reason = blocked_reason(session_id, tree.newest_video, guard.active_session, guard.cutoff))
    return velto_base::fail(std::string(*reason));
  VELTO_TRY(retention::remove_session_dir(sessions_root, session_id));
  VLOG_FIELDS(velto_log::Level::Info, kLogTarget, VLOG_FIELD_LIST(velto_log::field("session_id", session_id)),
              "session deleted by hand");
  return {};
}

// ---- CSV export -------------------------------------------------------------------------

fs::path export_temp_path(const fs::path& dest) {
  fs::path tmp = dest;
  tmp.replace_extension("csv.tmp");
  return tmp;
}

namespace {

// One CSV line: each cell() opens the next cell, after a comma from the second on.
class CsvLine {
 public:
  explicit CsvLine(std::string& out) : out_(out) {}
  std::string& cell() {
    if (!first_) out_ += ',';
    first_ = false;
    return out_;
  }

 private:
  std::string& out_;
  bool first_ = true;
};

void append_optional_real(std::string& out, const std::optional<double>& x) {
  if (x) append_real(out, *x);
}

}  // namespace

void append_csv_header(std::string& out) {
  CsvLine line(out);
  for (std::string_view name : store::export_columns())
    line.cell() += name;
  out += '\n';
}

void append_csv_row(std::string& out, const store::TradeExportRecord& r) {
  CsvLine line(out);
  append_text(line.cell(), r.id);
  append_text(line.cell(), r.instrument);
  append_text(line.cell(), r.account);
  append_text(line.cell(), r.direction);
  append_text(line.cell(), r.entry_ts);
  append_text(line.cell(), r.exit_ts);
  line.cell() += fmt::format("{}", r.duration_secs);
  append_real(line.cell(), r.pnl_points);
  line.cell() += bool_text(r.pnl_estimated);
  line.cell() += fmt::format("{}", r.size_peak);
  append_optional_real(line.cell(), r.mfe_points);
  append_optional_real(line.cell(), r.mae_points);
  append_optional_text(line.cell(), r.mfe_at);
  append_optional_text(line.cell(), r.mae_at);
  line.cell() += bool_text(r.mae_mfe_partial);
  append_text(line.cell(), r.tags);
  append_text(line.cell(), r.clip_status);
  line.cell() += fmt::format("{}", r.clip_count);
  append_text(line.cell(), r.clip_paths);
  append_optional_text(line.cell(), r.note_general_assessment);
  append_optional_text(line.cell(), r.note_entry_exit);
  append_optional_text(line.cell(), r.note_emotions);
  append_optional_text(line.cell(), r.note_process_vs_outcome);
  append_optional_text(line.cell(), r.note_learning);
  std::string& mood = line.cell();
  if (r.mood_rating) mood += fmt::format("{}", *r.mood_rating);
  out += '\n';
}

velto_base::Result<std::uint64_t> export_trades_csv(store::Store& s, const store::ClipFilter& filter,
                                                    const fs::path& dest) {
  // The page names the file; only a whole path to a plain file (or to nothing yet) is written.
  if (!dest.is_absolute())
    return velto_base::fail(fmt::format("export destination must be an absolute path: {}", dest.string()));

  auto trades = store::list_trades(s, filter, store::SortKey::Time, store::SortDir::Desc);
  if (!trades) return std::unexpected(std::move(trades.error()));
  std::vector<store::TradeExportRecord> records;
  records.reserve(trades->size());
  for (const auto& t : *trades) {
    auto notes = store::get_trade_notes(s, t.id);
    if (!notes) return std::unexpected(std::move(notes.error()));
    records.push_back(store::export_record(t, notes->value_or(store::TradeNotes{})));
  }

  std::error_code ec;
  const auto dest_status = fs::symlink_status(dest, ec);
  if (!ec && fs::exists(dest_status) && !fs::is_regular_file(dest_status))
    return velto_base::fail(fmt::format("export destination is not a regular file: {}", dest.string()));

  const fs::path tmp = export_temp_path(dest);
  if (fs::is_symlink(fs::symlink_status(tmp, ec)))
    return velto_base::fail(fmt::format("export temporary path is a symbolic link: {}", tmp.string()));
  auto file = open_export_file(tmp);
  if (!file) return std::unexpected(std::move(file.error()));
  std::string buffer;
  buffer.reserve(kCsvBuffer + 1024);
  append_csv_header(buffer);
  for (const auto& r : records) {
    append_csv_row(buffer, r);
    if (buffer.size() >= kCsvBuffer) {
      VELTO_TRY((*file)->write(buffer));
      buffer.clear();
    }
  }
  VELTO_TRY((*file)->write(buffer));
  VELTO_TRY((*file)->close());
  fs::rename(tmp, dest, ec);
  if (ec) return velto_base::fail(ec.message());
  return static_cast<std::uint64_t>(records.size());
}

// ---- Retro clips ------------------------------------------------------------------------

velto_base::Result<std::string> generate_retro_clip(const FootageContext& ctx, const RetroClipRequest& req) {
  const auto start = velto_time::parse_rfc3339(req.start_rfc3339);
  if (!start) return velto_base::fail(fmt::format("bad start: {}", start.error().message()));
  const auto end = velto_time::parse_rfc3339(req.end_rfc3339);
  if (!end) return velto_base::fail(fmt::format("bad end: {}", end.error().message()));
  if (!(start->utc < end->utc)) return velto_base::fail("end must be after start");
  if (req.source_ids.empty()) return velto_base::fail("no sources selected");
  const auto day = parse_day(req.date);
  if (!day) return velto_base::fail(fmt::format("bad date: {}", day.error()));

  const fs::path& sessions_root = ctx.core.sessions_dir;
  const auto [from, until] = footage::local_day_range(*day);
  auto sources = footage::scan_footage(sessions_root, from, until, {});
  if (!sources) return std::unexpected(std::move(sources.error()));

  // Each source from the session whose footage holds the start; one that begins later adds nothing.
  std::vector<footage::SessionSource> entries;
  for (const std::string& id : req.source_ids)
    if (const auto* span = span_at(*sources, id, start->utc))
      entries.push_back({id, qz_core::recovery::index_path(sessions_root, span->session_id, id)});
  if (entries.empty()) return velto_base::fail("no footage for the selected sources at that time");

  auto rows = qz_core::orchestrator::retro_clip(start->utc, end->utc, entries, req.note, ctx.core.clips_dir,
                                                *ctx.core.store);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return velto_base::fail("no clip could be cut from the selected footage");
  if (ctx.events) (void)ctx.events("clip-added", velto_json::Value());
  return rows->front().trade_id;
}

// ---- The door ---------------------------------------------------------------------------

void bind_footage_commands(Door& door, std::shared_ptr<const FootageContext> ctx) {
  door.bind("list_sessions", [ctx](const Call& c) {
    const std::string& text = c.args.get<std::string>("date");
    const auto day = parse_day(text);
    if (!day) return Answer::failure(fmt::format("bad date {}: {}", text, day.error()));
    const auto [from, until] = footage::local_day_range(*day);
    const auto aliases = source_aliases(*ctx->core.store);
    const FootageGuard guard = footage_needed_since(ctx->core);
    // Every lock is released by now; the disk work runs on this task alone.
    auto items = list_sessions_blocking(ctx->core.sessions_dir, from, until, aliases, guard);
    if (!items) return Answer::from(items.error());
    return json_of([&](Writer& w) {
      w.begin_array();
      for (const auto& item : *items)
        write_json(w, item);
      w.end_array();
    });
  });
  door.bind("delete_session", [ctx](const Call& c) {
    const std::string& id = c.args.get<std::string>("sessionId");
    if (!valid_session_id(id)) return Answer::failure("bad session id");
    const FootageGuard guard = footage_needed_since(ctx->core);
    if (auto done = delete_session_blocking(ctx->core.sessions_dir, id, guard); !done)
      return Answer::from(done.error());
    return Answer::null();
  });
  door.bind("get_storage_usage", [ctx](const Call&) {
    const std::uint64_t raw = retention::dir_size(ctx->core.sessions_dir);
    const std::uint64_t clips = retention::dir_size(ctx->core.clips_dir);
    return json_of([&](Writer& w) {
      w.begin_object()
          .key("raw_footage_bytes")
          .unsigned_integer(raw)
          .key("final_clips_bytes")
          .unsigned_integer(clips)
          .end_object();
    });
  });
  door.bind("delete_clip", [ctx](const Call& c) {
    auto done = core::delete_clip(ctx->core, c.args.get<std::string>("tradeId"));
    return done ? Answer::null() : Answer::from(done.error());
  });
  door.bind("delete_clips", [ctx](const Call& c) {
    const auto result = core::delete_clips(ctx->core, c.args.get<std::vector<std::string>>("tradeIds"));
    return json_of([&](Writer& w) {
      w.begin_object()
          .key("deleted")
          .unsigned_integer(result.deleted)
          .key("failed")
          .unsigned_integer(result.failed)
          .end_object();
    });
  });
  door.bind("generate_retro_clip", [ctx](const Call& c) {
    auto id = generate_retro_clip(*ctx, c.args.get<RetroClipRequest>("req"));
    if (!id) return Answer::from(id.error());
    return json_of([&](Writer& w) { w.string(*id); });
  });
  door.bind("export_trades_csv", [ctx](const Call& c) {
    auto written = export_trades_csv(*ctx->core.store, c.args.get<store::ClipFilter>("filter"),
                                     fs::path(c.args.get<std::string>("dest")));
    if (!written) return Answer::from(written.error());
    return json_of([&](Writer& w) { w.unsigned_integer(*written); });
  });
}

}  // namespace app::commands
