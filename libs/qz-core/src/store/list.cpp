#include <algorithm>
#include <map>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "qz_core/settings/settings.hpp"
#include "qz_core/store/list.hpp"
#include "store/db.hpp"
#include "velto_json/error.hpp"
#include "velto_log/log.hpp"
#include "velto_time/time.hpp"
#include "velto_unicode/unicode.hpp"

namespace qz_core::store {
namespace {

constexpr std::string_view kTarget = "qz_core::store";

// The list columns, with the row id after them.
constexpr std::string_view kListColumns =
    "SELECT id, instrument, direction, entry_ts, exit_ts, pnl_points, pnl_estimated, size_peak, note, "
    "clip_status, mfe_points, mae_points, mfe_at, mae_at, watched_at, excursion_partial, account, rowid\n"
    "             FROM trades ";

constexpr std::string_view kRoundedDuration =
    "CAST(ROUND((julianday(exit_ts) - julianday(entry_ts)) * 86400) AS INTEGER)";

std::string_view sort_expression(SortKey k) {
  switch (k) {
    case SortKey::Time:
      return "entry_ts";
    case SortKey::PnlPoints:
      return "pnl_points";
    case SortKey::Instrument:
      return "instrument";
    case SortKey::Duration:
      return "(julianday(exit_ts) - julianday(entry_ts))";
    case SortKey::SizePeak:
      return "size_peak";
    case SortKey::Direction:
      return "direction";
  }
  return "entry_ts";
}

// An instant from the page rewritten into the journal's own text form, so the text comparison
// with entry_ts orders correctly.
Result<std::string> journal_time(const std::string& text) {
  auto parsed = velto_time::parse_rfc3339(text);
  if (!parsed) return velto_base::fail(std::string(parsed.error().message()));
  return to_rfc3339(parsed->utc);
}

// The stored text between quotation marks with quotation marks, backslashes and control
// characters escaped, as the warning shows it.
std::string quoted_for_log(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return "\"" + velto_log::escape_control(out) + "\"";
}

Result<velto_time::Instant> stamp(const std::string& text) {
  auto parsed = velto_time::parse_rfc3339(text);
  if (!parsed) return velto_base::fail(std::string(parsed.error().message()));
  return parsed->utc;
}

Result<TradeSummary> read_summary(const Statement& row) {
  TradeSummary t;
  t.id = VELTO_TRY(row.text(0));
  t.instrument = VELTO_TRY(row.text(1));
  std::string direction = VELTO_TRY(row.text(2));
  t.entry_ts = VELTO_TRY(row.text(3));
  t.exit_ts = VELTO_TRY(row.text(4));
  t.pnl_points = VELTO_TRY(row.real(5));
  t.pnl_estimated = VELTO_TRY(row.flag(6));
  t.size_peak = VELTO_TRY(row.u32(7));
  t.note = VELTO_TRY(row.optional_text(8));
  t.clip_status = VELTO_TRY(row.text(9));
  t.mfe_points = VELTO_TRY(row.optional_real(10));
  t.mae_points = VELTO_TRY(row.optional_real(11));
  t.mfe_at = VELTO_TRY(row.optional_text(12));
  t.mae_at = VELTO_TRY(row.optional_text(13));
  t.watched_at = VELTO_TRY(row.optional_text(14));
  t.excursion_partial = VELTO_TRY(row.flag(15));
  t.account = VELTO_TRY(row.text(16));

  if (direction == "short") {
    t.direction = Direction::Short;
  } else {
    t.direction = Direction::Long;
    if (direction != "long") {
      VLOG_WARN(kTarget, "store: unexpected direction {} for trade {}; defaulting to long",
                quoted_for_log(direction), velto_log::escape_control(t.id));
    }
  }
  velto_time::Instant exit = VELTO_TRY(stamp(t.exit_ts));
  velto_time::Instant entry = VELTO_TRY(stamp(t.entry_ts));
  t.duration_secs = velto_time::difference(entry, exit).count() / 1'000'000'000;
  return t;
}

// The clips the statement selects (trade id first, then the ClipRef columns), grouped by trade id
// in the statement's order.
Result<std::unordered_map<std::string, std::vector<ClipRef>>> trade_clip_map(Statement& stmt) {
  std::unordered_map<std::string, std::vector<ClipRef>> map;
  // A trade's clips come one after another: its entry is looked up once, not once per clip.
  std::string trade_id;
  std::vector<ClipRef>* clips = nullptr;
  while (VELTO_TRY(stmt.step())) {
    ClipRef c;
    const std::string_view id = VELTO_TRY(stmt.text_view(0));
    if (!clips || id != trade_id) {
      trade_id.assign(id);
      clips = &map[trade_id];
    }
    c.source_id = VELTO_TRY(stmt.text(1));
    c.path = VELTO_TRY(stmt.text(2));
    c.label = VELTO_TRY(stmt.text(3));
    c.source_label = VELTO_TRY(stmt.optional_text(4));
    c.footage_start_ts = VELTO_TRY(stmt.optional_text(5));
    c.process_name = VELTO_TRY(stmt.optional_text(6));
    clips->push_back(std::move(c));
  }
  return map;
}

// The tags of every trade of the journal, grouped by trade id, each trade's in the tags' list
// order (sort order, then name). The few tags are read in that order once and every link is
// placed by its tag's rank: SQLite sorting every link of the journal by name cost several times
// the whole rest of the list.
Result<std::unordered_map<std::string, std::vector<Tag>>> trade_tag_map(Connection& conn) {
  std::vector<Tag> ranked;
  std::map<std::string, std::size_t, std::less<>> rank_of;
  {
    auto stmt = VELTO_TRY(
        query(conn, "SELECT id, name, color FROM tags ORDER BY sort_order ASC, name COLLATE NOCASE ASC"));
    while (VELTO_TRY(stmt.step())) {
      Tag tag = VELTO_TRY(read_tag(stmt, 0));
      rank_of.emplace(tag.id, ranked.size());
      ranked.push_back(std::move(tag));
    }
  }
  // The key's index hands the links over grouped by trade, so each trade's list is built once.
  std::unordered_map<std::string, std::vector<Tag>> map;
  std::string trade_id;
  std::vector<std::size_t> ranks;
  auto flush = [&] {
    if (ranks.empty()) return;
    std::sort(ranks.begin(), ranks.end());
    std::vector<Tag> tags;
    tags.reserve(ranks.size());
    for (std::size_t r : ranks)
      tags.push_back(ranked[r]);
    map.emplace(std::move(trade_id), std::move(tags));
    ranks.clear();
  };
  auto stmt = VELTO_TRY(query(conn, "SELECT trade_id, tag_id FROM trade_tags ORDER BY trade_id"));
  while (VELTO_TRY(stmt.step())) {
    // A link to a tag that is gone shows nothing, as the join did.
    auto rank = rank_of.find(VELTO_TRY(stmt.text_view(1)));
    if (rank == rank_of.end()) continue;
    const std::string_view id = VELTO_TRY(stmt.text_view(0));
    if (ranks.empty() || id != trade_id) {
      flush();
      trade_id.assign(id);
    }
    ranks.push_back(rank->second);
  }
  flush();
  return map;
}

// The fields joined with ";"; a ";" inside one is not escaped.
std::string joined(const auto& items, auto field) {
  std::string out;
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ';';
    first = false;
    out += field(item);
  }
  return out;
}

}  // namespace

std::string_view outcome_text(Outcome o) {
  return o == Outcome::Loss ? "loss" : "win";
}

std::string_view sort_key_text(SortKey k) {
  switch (k) {
    case SortKey::Time:
      return "time";
    case SortKey::PnlPoints:
      return "pnl_points";
    case SortKey::Instrument:
      return "instrument";
    case SortKey::Duration:
      return "duration";
    case SortKey::SizePeak:
      return "size_peak";
    case SortKey::Direction:
      return "direction";
  }
  return "time";
}

std::string_view sort_dir_text(SortDir d) {
  return d == SortDir::Asc ? "asc" : "desc";
}

std::optional<Outcome> outcome_from_text(std::string_view text) {
  if (text == "win") return Outcome::Win;
  if (text == "loss") return Outcome::Loss;
  return std::nullopt;
}

std::optional<SortKey> sort_key_from_text(std::string_view text) {
  for (SortKey k : {SortKey::Time, SortKey::PnlPoints, SortKey::Instrument, SortKey::Duration,
                    SortKey::SizePeak, SortKey::Direction}) {
    if (sort_key_text(k) == text) return k;
  }
  return std::nullopt;
}

std::optional<SortDir> sort_dir_from_text(std::string_view text) {
  if (text == "asc") return SortDir::Asc;
  if (text == "desc") return SortDir::Desc;
  return std::nullopt;
}

void write_tags_member(velto_json::Writer& w, std::span<const Tag> tags) {
  w.key("tags").begin_array();
  for (const Tag& t : tags)
    write_json(w, t);
  w.end_array();
}

void write_json(velto_json::Writer& w, const TradeSummary& t) {
  auto optional_text = [&](const std::optional<std::string>& v) {
    if (v)
      w.string(*v);
    else
      w.null();
  };
  auto optional_number = [&](const std::optional<double>& v) {
    if (v)
      w.number(*v);
    else
      w.null();
  };
  w.begin_object();
  w.key("id").string(t.id);
  w.key("instrument").string(t.instrument);
  w.key("account").string(t.account);
  w.key("direction").string(direction_text(t.direction));
  w.key("entry_ts").string(t.entry_ts);
  w.key("exit_ts").string(t.exit_ts);
  w.key("pnl_points").number(t.pnl_points);
  w.key("pnl_estimated").boolean(t.pnl_estimated);
  w.key("size_peak").unsigned_integer(t.size_peak);
  w.key("duration_secs").integer(t.duration_secs);
  w.key("note");
  optional_text(t.note);
  write_clips_member(w, t.clips);
  write_tags_member(w, t.tags);
  w.key("clip_status").string(t.clip_status);
  w.key("mfe_points");
  optional_number(t.mfe_points);
  w.key("mae_points");
  optional_number(t.mae_points);
  w.key("mfe_at");
  optional_text(t.mfe_at);
  w.key("mae_at");
  optional_text(t.mae_at);
  w.key("excursion_partial").boolean(t.excursion_partial);
  w.key("watched_at");
  optional_text(t.watched_at);
  w.end_object();
}

namespace {

// The answer's size without escapes: the member names and punctuation, the texts, and room for
// the longest number; escaped texts only grow the buffer once more.
std::size_t answer_size(const TradeSummary& t) {
  constexpr std::size_t kTrade = 330, kClip = 110, kTag = 30, kNumber = velto_json::kMaxF64Chars;
  auto size = [](const std::optional<std::string>& v) { return v ? v->size() : 0; };
  std::size_t n = kTrade + 3 * kNumber + t.id.size() + t.instrument.size() + t.account.size() +
                  t.entry_ts.size() + t.exit_ts.size() + size(t.note) + t.clip_status.size() +
                  size(t.mfe_at) + size(t.mae_at) + size(t.watched_at);
  for (const ClipRef& c : t.clips)
    n += kClip + c.source_id.size() + c.path.size() + c.label.size() + size(c.source_label) +
         size(c.footage_start_ts) + size(c.process_name);
  for (const Tag& g : t.tags)
    n += kTag + g.id.size() + g.name.size() + g.color.size();
  return n;
}

}  // namespace

void write_trade_list(velto_json::Writer& w, std::span<const TradeSummary> list) {
  std::size_t n = 2;
  for (const TradeSummary& t : list)
    n += answer_size(t);
  w.out().reserve(w.out().size() + n);
  w.begin_array();
  for (const TradeSummary& t : list)
    write_json(w, t);
  w.end_array();
}

const std::array<std::string_view, 25>& export_columns() {
  static constexpr std::array<std::string_view, 25> kColumns = {
      "id",
      "instrument",
      "account",
      "direction",
      "entry_ts",
      "exit_ts",
      "duration_secs",
      "pnl_points",
      "pnl_estimated",
      "size_peak",
      "mfe_points",
      "mae_points",
      "mfe_at",
      "mae_at",
      "mae_mfe_partial",
      "tags",
      "clip_status",
      "clip_count",
      "clip_paths",
      "note_general_assessment",
      "note_entry_exit",
      "note_emotions",
      "note_process_vs_outcome",
      "note_learning",
      "mood_rating",
  };
  return kColumns;
}

Result<std::vector<TradeSummary>> list_trades(Store& store, const ClipFilter& filter, SortKey key,
                                              SortDir dir) {
  std::vector<std::string> clauses;
  std::vector<Value> values;
  if (filter.instrument) {
    // Bound, never written into the statement; "_" and "%" in it act as wildcards.
    clauses.emplace_back("instrument LIKE ?");
    values.emplace_back(*filter.instrument + "%");
  }
  if (filter.account) {
    clauses.emplace_back("(account = ? OR kind = 'tagged_moment')");
    values.emplace_back(*filter.account);
  }
  if (filter.accounts) {
    if (filter.accounts->empty()) {
      clauses.emplace_back("kind = 'tagged_moment'");
    } else {
      std::string marks;
      for (const auto& a : *filter.accounts) {
        marks += marks.empty() ? "?" : ", ?";
        values.emplace_back(a);
      }
      clauses.push_back("(account IN (" + marks + ") OR kind = 'tagged_moment')");
    }
  }
  if (filter.direction) {
    clauses.emplace_back("direction = ?");
    values.emplace_back(direction_text(*filter.direction));
  }
  if (filter.outcome)
    clauses.emplace_back(*filter.outcome == Outcome::Win ? "pnl_points > 0" : "pnl_points < 0");
  if (filter.since_rfc3339) {
    clauses.emplace_back("entry_ts >= ?");
    values.emplace_back(VELTO_TRY(journal_time(*filter.since_rfc3339)));
  }
  if (filter.until_rfc3339) {
    clauses.emplace_back("entry_ts <= ?");
    values.emplace_back(VELTO_TRY(journal_time(*filter.until_rfc3339)));
  }
  if (filter.tag_id) {
    clauses.emplace_back("id IN (SELECT trade_id FROM trade_tags WHERE tag_id = ?)");
    values.emplace_back(*filter.tag_id);
  }
  if (filter.unwatched.value_or(false)) clauses.emplace_back("watched_at IS NULL");
  if (filter.min_pnl_points) {
    clauses.emplace_back("pnl_points >= ?");
    values.emplace_back(*filter.min_pnl_points);
  }
  if (filter.max_pnl_points) {
    clauses.emplace_back("pnl_points <= ?");
    values.emplace_back(*filter.max_pnl_points);
  }
  if (filter.min_duration_secs) {
    clauses.push_back(std::string(kRoundedDuration) + " >= ?");
    values.emplace_back(*filter.min_duration_secs);
  }
  if (filter.max_duration_secs) {
    clauses.push_back(std::string(kRoundedDuration) + " <= ?");
    values.emplace_back(*filter.max_duration_secs);
  }

  std::string where;
  if (!clauses.empty()) where = "WHERE " + fmt::format("{}", fmt::join(clauses, " AND "));
  // The order first, as row ids alone: the one part that must see every matching row at once.
  std::string order_sql = fmt::format("SELECT rowid FROM trades {} ORDER BY {} {}, entry_ts DESC", where,
                                      sort_expression(key), dir == SortDir::Asc ? "ASC" : "DESC");
  auto order = VELTO_TRY(store.with_lock([&](Connection& conn) {
    return query_rows(conn, order_sql, values, [](const Statement& r) { return r.integer(0); });
  }));

  // Then the rows and their clips, a slice of ids at a time, each slice under a hold of its own
  // with the filter applied again, so that a writer waits for one slice at most. The clips of the
  // slice come in one statement: a statement per trade costs a file lock and a cache check each.
  constexpr std::size_t kSlice = 256;
  std::string marks;
  for (std::size_t i = 0; i < kSlice; ++i)
    marks += i == 0 ? "?" : ",?";
  const std::string in_slice = "rowid IN (" + marks + ")";
  const std::string slice_where =
      "WHERE " + in_slice + (clauses.empty() ? "" : " AND ") + fmt::format("{}", fmt::join(clauses, " AND "));
  const std::string rows_sql = std::string(kListColumns) + slice_where;
  const std::string clips_sql = fmt::format(
      "SELECT trade_id, source_id, path, label, source_label, footage_start_ts, process_name FROM clips\n"
      "  WHERE trade_id IN (SELECT id FROM trades {}) ORDER BY trade_id, source_id",
      slice_where);

  // Both slice statements are prepared once for the whole list and used under the lock only; they
  // are finalized under it too, whichever way the list ends.
  std::optional<Statement> rows_stmt, clips_stmt;
  struct Finalize {
    Store& store;
    std::optional<Statement>& a;
    std::optional<Statement>& b;
    ~Finalize() {
      if (a || b)
        store.with_lock([&](Connection&) {
          a.reset();
          b.reset();
        });
    }
  } finalize{store, rows_stmt, clips_stmt};

  std::vector<TradeSummary> trades;
  trades.reserve(order.size());
  std::vector<Value> slice_values;
  for (std::size_t begin = 0; begin < order.size(); begin += kSlice) {
    const std::size_t end = std::min(order.size(), begin + kSlice);
    slice_values.clear();
    for (std::size_t i = begin; i < begin + kSlice; ++i)
      slice_values.emplace_back(i < end ? Value(order[i]) : Value());  // NULL matches no row
    slice_values.insert(slice_values.end(), values.begin(), values.end());
    VELTO_TRY(store.with_lock([&](Connection& conn) -> Status {
      std::unordered_map<std::int64_t, TradeSummary> rows;
      if (!rows_stmt) rows_stmt.emplace(VELTO_TRY(conn.prepare(rows_sql)));
      if (!clips_stmt) clips_stmt.emplace(VELTO_TRY(conn.prepare(clips_sql)));
      Statement& stmt = *rows_stmt;
      VELTO_TRY(stmt.reset());
      VELTO_TRY(stmt.bind_all(slice_values));
      while (VELTO_TRY(stmt.step())) {
        auto t = read_summary(stmt);
        if (!t) {
          skip_unreadable_row("trade", first_column_text(stmt), t.error());
          continue;
        }
        std::int64_t rowid = VELTO_TRY(stmt.integer(17));
        rows.emplace(rowid, std::move(*t));
      }
      VELTO_TRY(stmt.reset());
      VELTO_TRY(clips_stmt->reset());
      VELTO_TRY(clips_stmt->bind_all(slice_values));
      auto clips = VELTO_TRY(trade_clip_map(*clips_stmt));
      VELTO_TRY(clips_stmt->reset());
      for (std::size_t i = begin; i < end; ++i) {
        auto it = rows.find(order[i]);
        if (it == rows.end()) continue;  // gone, or out of the filter, since the order was read
        TradeSummary& t = it->second;
        if (auto c = clips.find(t.id); c != clips.end()) t.clips = std::move(c->second);
        trades.push_back(std::move(t));
      }
      return {};
    }));
  }

  auto tags = VELTO_TRY(store.with_lock([](Connection& conn) { return trade_tag_map(conn); }));
  for (auto& t : trades) {
    if (auto it = tags.find(t.id); it != tags.end()) t.tags = std::move(it->second);
  }
  return trades;
}

Result<TradeBaselines> trade_baselines(Store& store, const std::optional<std::string>& instrument_root,
                                       const std::optional<std::string>& account) {
  std::string sql =
      "SELECT\n"
      "                COUNT(*),\n"
      "                AVG(CAST(size_peak AS REAL)),\n"
      "                AVG((julianday(exit_ts) - julianday(entry_ts)) * 86400.0),\n"
      "                AVG(pnl_points),\n"
      "                AVG(CASE WHEN pnl_points > 0 THEN 1.0 ELSE 0.0 END),\n"
      "                AVG(mfe_points),\n"
      "                AVG(mae_points)\n"
      "             FROM trades WHERE kind = 'trade'";
  std::vector<Value> values;
  if (instrument_root) {
    std::string_view root = velto_unicode::trim(*instrument_root);
    if (!root.empty()) {
      sql += " AND (instrument = ? OR instrument LIKE ?)";
      values.emplace_back(root);
      values.emplace_back(std::string(root) + " %");
    }
  }
  if (account) {
    std::string_view trimmed = velto_unicode::trim(*account);
    if (!trimmed.empty()) {
      sql += " AND account = ?";
      values.emplace_back(trimmed);
    }
  }
  return store.with_lock([&](Connection& conn) -> Result<TradeBaselines> {
    auto row = VELTO_TRY(query_optional(conn, sql, values, [](const Statement& r) -> Result<TradeBaselines> {
      TradeBaselines b;
      b.trades = VELTO_TRY(r.integer(0));
      b.avg_size = VELTO_TRY(r.optional_real(1));
      b.avg_hold_secs = VELTO_TRY(r.optional_real(2));
      b.avg_pnl_points = VELTO_TRY(r.optional_real(3));
      b.win_rate = VELTO_TRY(r.optional_real(4));
      b.avg_mfe_points = VELTO_TRY(r.optional_real(5));
      b.avg_mae_points = VELTO_TRY(r.optional_real(6));
      return b;
    }));
    return row.value_or(TradeBaselines{});
  });
}

TradeExportRecord export_record(const TradeSummary& s, const TradeNotes& notes) {
  TradeExportRecord r;
  r.id = s.id;
  r.instrument = s.instrument;
  r.account = s.account;
  r.direction = std::string(direction_text(s.direction));
  r.entry_ts = s.entry_ts;
  r.exit_ts = s.exit_ts;
  r.duration_secs = s.duration_secs;
  r.pnl_points = s.pnl_points;
  r.pnl_estimated = s.pnl_estimated;
  r.size_peak = s.size_peak;
  r.mfe_points = s.mfe_points;
  r.mae_points = s.mae_points;
  r.mfe_at = s.mfe_at;
  r.mae_at = s.mae_at;
  r.mae_mfe_partial = s.excursion_partial;
  r.tags = joined(s.tags, [](const Tag& t) -> const std::string& { return t.name; });
  r.clip_status = s.clip_status;
  r.clip_count = s.clips.size();
  r.clip_paths = joined(s.clips, [](const ClipRef& c) -> const std::string& { return c.path; });
  r.note_general_assessment = notes.general_assessment;
  r.note_entry_exit = notes.entry_exit;
  r.note_emotions = notes.emotions;
  r.note_process_vs_outcome = notes.process_vs_outcome;
  r.note_learning = notes.learning;
  r.mood_rating = notes.mood_rating;
  return r;
}

}  // namespace qz_core::store
