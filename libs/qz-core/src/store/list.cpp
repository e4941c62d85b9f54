#include <algorithm>
#include <atomic>
#include <iterator>
#include <map>
#include <optional>

#include <fmt/format.h>

#include <sqlite3.h>

#include "qz_core/settings/settings.hpp"
#include "qz_core/store/list.hpp"
#include "store/db.hpp"
#include "store/log_target.hpp"
#include "velto_json/error.hpp"
#include "velto_log/log.hpp"
#include "velto_time/time.hpp"
#include "velto_unicode/unicode.hpp"

namespace qz_core::store {
namespace {

// The list columns, with the row id after them.
constexpr std::string_view kListColumns =
    "SELECT id, instrument, direction, entry_ts, exit_ts, pnl_points, pnl_estimated, size_peak, note, "
    "clip_status, mfe_points, mae_points, mfe_at, mae_at, watched_at, excursion_partial, account, rowid\n"
    "             FROM trades ";

constexpr std::string_view kRoundedDuration =
    "CAST(ROUND((julianday(exit_ts) - julianday(entry_ts)) * 86400) AS INTEGER)";

// What a sort orders by, and the index on (it, entry_ts) that walks it. The order statement names
// the index: for a filter whose terms another index serves, SQLite would otherwise take that one
// and sort what it finds.
struct SortWalk {
  std::string_view expression;
  std::string_view index;
};

SortWalk sort_walk(SortKey k) {
  switch (k) {
    case SortKey::Time:
      break;
    case SortKey::PnlPoints:
      return {"pnl_points", "idx_trades_pnl_points"};
    case SortKey::Instrument:
      return {"instrument", "idx_trades_instrument"};
    case SortKey::Duration:
      return {"(julianday(exit_ts) - julianday(entry_ts))", "idx_trades_duration"};
    case SortKey::SizePeak:
      return {"size_peak", "idx_trades_size_peak"};
    case SortKey::Direction:
      return {"direction", "idx_trades_direction"};
  }
  return {"entry_ts", "idx_trades_entry_ts"};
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

// One list row into `t`, whose clips and tags are left as they are.
Status read_summary(const Statement& row, TradeSummary& t) {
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
  return {};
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

namespace {

// The filter as statement clauses (fixed fragments only) and the values they bind, in order.
struct FilterClauses {
  std::vector<std::string> clauses;
  std::vector<Value> values;
};

Result<FilterClauses> filter_clauses(const ClipFilter& filter) {
  FilterClauses f;
  auto& clauses = f.clauses;
  auto& values = f.values;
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
  return f;
}

// The sort value of an order row, to tell runs of equal values apart.
bool same_sort_value(sqlite3_stmt* a_stmt, int col, const std::string& last_text, double last_number,
                     int last_type) {
  const int type = sqlite3_column_type(a_stmt, col);
  const bool numeric = type == SQLITE_INTEGER || type == SQLITE_FLOAT;
  const bool last_numeric = last_type == SQLITE_INTEGER || last_type == SQLITE_FLOAT;
  if (numeric || last_numeric)
    return numeric && last_numeric && sqlite3_column_double(a_stmt, col) == last_number;
  if (type != last_type) return false;
  if (type != SQLITE_TEXT && type != SQLITE_BLOB) return true;  // NULLs sort as equals
  const auto* bytes = static_cast<const char*>(sqlite3_column_blob(a_stmt, col));
  return std::string_view(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(a_stmt, col))) ==
         last_text;
}

// The row ids of the listed rows in list order. Each sort key has an index on (key, entry_ts), so
// the order is an index walk in one direction and SQLite sorts nothing: ascending, the walk gives
// equal keys oldest first, and each run of them is turned round here for "then newest first".
Result<std::vector<std::int64_t>> list_order(Connection& conn, const FilterClauses& f,
                                             const std::string& where, SortKey key, SortDir dir) {
  const std::string_view word = dir == SortDir::Asc ? "ASC" : "DESC";
  if (key == SortKey::Time) {
    // The second key of the other sorts adds nothing here.
    return query_rows(conn,
                      fmt::format("SELECT rowid FROM trades INDEXED BY {} {}ORDER BY entry_ts {}",
                                  sort_walk(key).index, where, word),
                      f.values, [](const Statement& r) { return r.integer(0); });
  }
  const SortWalk walk = sort_walk(key);
  auto stmt = VELTO_TRY(
      query(conn,
            fmt::format("SELECT rowid, {0} FROM trades INDEXED BY {3} {1}ORDER BY {0} {2}, entry_ts {2}",
                        walk.expression, where, word, walk.index),
            f.values));
  std::vector<std::int64_t> order;
  std::size_t run = 0;  // where the current run of equal keys begins
  std::string last_text;
  double last_number = 0;
  int last_type = 0;
  while (VELTO_TRY(stmt.step())) {
    sqlite3_stmt* raw = stmt.raw();
    if (dir == SortDir::Asc) {
      if (order.empty() || !same_sort_value(raw, 1, last_text, last_number, last_type)) {
        std::reverse(order.begin() + static_cast<std::ptrdiff_t>(run), order.end());
        run = order.size();
        last_type = sqlite3_column_type(raw, 1);
        last_number = sqlite3_column_double(raw, 1);
        const auto* bytes = static_cast<const char*>(sqlite3_column_blob(raw, 1));
        last_text.assign(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(raw, 1)));
      }
    }
    order.push_back(VELTO_TRY(stmt.integer(0)));
  }
  if (dir == SortDir::Asc) std::reverse(order.begin() + static_cast<std::ptrdiff_t>(run), order.end());
  return order;
}

constexpr std::size_t kSlice = 256;

// The statements that read one slice of listed rows: the rows by the slice's row ids, then their
// clips and tag links joined to those same row ids. Each hands its rows over in row id order, so
// the three are merged without a lookup.
struct SliceStatements {
  std::string rows, clips, links;

  explicit SliceStatements(const FilterClauses& f) {
    std::string marks;
    for (std::size_t i = 0; i < kSlice; ++i)
      marks += i == 0 ? "?" : ",?";
    // The filter is applied again: a row changed out of it since the order was read is left out.
    // By row id only: a filter term with an index of its own (a tag's links) would otherwise have
    // SQLite read every row it matches for each slice and sort them.
    rows = std::string(kListColumns) + "NOT INDEXED WHERE rowid IN (" + marks + ")" +
           (f.clauses.empty() ? "" : " AND ") + fmt::format("{}", fmt::join(f.clauses, " AND ")) +
           " ORDER BY rowid";
    clips = fmt::format(
        "SELECT t.rowid, c.source_id, c.path, c.label, c.source_label, c.footage_start_ts, c.process_name\n"
        "  FROM trades t NOT INDEXED JOIN clips c ON c.trade_id = t.id\n"
        "  WHERE t.rowid IN ({}) ORDER BY t.rowid, c.source_id",
        marks);
    links = fmt::format(
        "SELECT t.rowid, l.tag_id FROM trades t NOT INDEXED JOIN trade_tags l ON l.trade_id = t.id\n"
        "  WHERE t.rowid IN ({}) ORDER BY t.rowid",
        marks);
  }
};

// The journal's tags in their list order (sort order, then name), and each one's place in it.
struct TagRanks {
  std::vector<Tag> ranked;
  std::map<std::string, std::size_t, std::less<>> rank_of;  // found by the link's bytes, no copy
};

Result<TagRanks> tag_ranks(Connection& conn) {
  TagRanks t;
  auto stmt = VELTO_TRY(
      query(conn, "SELECT id, name, color FROM tags ORDER BY sort_order ASC, name COLLATE NOCASE ASC"));
  while (VELTO_TRY(stmt.step())) {
    Tag tag = VELTO_TRY(read_tag(stmt, 0));
    t.rank_of.emplace(tag.id, t.ranked.size());
    t.ranked.push_back(std::move(tag));
  }
  return t;
}

}  // namespace

Result<std::vector<TradeSummary>> list_trades(Store& store, const ClipFilter& filter, SortKey key,
                                              SortDir dir) {
  const FilterClauses f = VELTO_TRY(filter_clauses(filter));
  std::string where;
  if (!f.clauses.empty()) where = "WHERE " + fmt::format("{}", fmt::join(f.clauses, " AND ")) + " ";

  // The order first, as row ids alone: the one part that must see every matching row at once.
  // The tags' ranks come with it (a tag made later is not shown before the next list).
  std::vector<std::int64_t> order;
  TagRanks tags;
  VELTO_TRY(store.with_lock([&](Connection& conn) -> Status {
    order = VELTO_TRY(list_order(conn, f, where, key, dir));
    tags = VELTO_TRY(tag_ranks(conn));
    return {};
  }));

  // Then the rows, a slice of ids at a time, each under a hold of its own, so that a writer waits
  // for one slice at most. Each row is read straight into its place in the list.
  const SliceStatements sql(f);
  std::optional<Statement> rows_stmt, clips_stmt, links_stmt;
  // Prepared once for the whole list and used under the lock only; finalized under it too,
  // whichever way the list ends.
  struct Finalize {
    Store& store;
    std::optional<Statement>& a;
    std::optional<Statement>& b;
    std::optional<Statement>& c;
    ~Finalize() {
      if (a || b || c)
        store.with_lock([&](Connection&) {
          a.reset();
          b.reset();
          c.reset();
        });
    }
  } finalize{store, rows_stmt, clips_stmt, links_stmt};

  std::vector<TradeSummary> trades(order.size());
  std::vector<char> listed(order.size(), 0);
  bool gone = false;
  std::vector<Value> row_values;
  std::vector<std::pair<std::int64_t, std::size_t>> by_rowid;  // the slice's row ids and places
  std::vector<std::size_t> ranks;
  std::vector<ClipRef> gathered;  // one trade's clips as read
  for (std::size_t begin = 0; begin < order.size(); begin += kSlice) {
    const std::size_t end = std::min(order.size(), begin + kSlice);
    by_rowid.clear();
    for (std::size_t i = begin; i < end; ++i)
      by_rowid.emplace_back(order[i], i);
    std::sort(by_rowid.begin(), by_rowid.end());
    row_values.clear();
    for (std::size_t i = 0; i < kSlice; ++i)
      row_values.emplace_back(i < by_rowid.size() ? Value(by_rowid[i].first) : Value());  // NULL matches none
    row_values.insert(row_values.end(), f.values.begin(), f.values.end());
    // The place of the key a statement hands over; keys come in order, so the search only moves
    // forward.
    auto place_of = [](const auto& places, std::size_t& at, const auto& key) -> std::optional<std::size_t> {
      while (at < places.size() && places[at].first < key)
        ++at;
      if (at == places.size() || places[at].first != key) return std::nullopt;
      return places[at].second;
    };
    VELTO_TRY(store.with_lock([&](Connection& conn) -> Status {
      if (!rows_stmt) rows_stmt.emplace(VELTO_TRY(conn.prepare(sql.rows)));
      if (!clips_stmt) clips_stmt.emplace(VELTO_TRY(conn.prepare(sql.clips)));
      if (!links_stmt) links_stmt.emplace(VELTO_TRY(conn.prepare(sql.links)));

      Statement& rows = *rows_stmt;
      VELTO_TRY(rows.reset());
      VELTO_TRY(rows.bind_all(row_values));
      std::size_t at = 0;
      while (VELTO_TRY(rows.step())) {
        // A row gone, or out of the filter, since the order was read is not handed over.
        auto place = place_of(by_rowid, at, VELTO_TRY(rows.integer(17)));
        if (!place) continue;
        if (auto read = read_summary(rows, trades[*place]); !read) {
          skip_unreadable_row("trade", first_column_text(rows), read.error());
          continue;  // not listed, so left out below
        }
        listed[*place] = 1;
      }
      VELTO_TRY(rows.reset());
      // The clips and links of the listed rows only.
      const Params rowids(row_values.data(), kSlice);
      auto listed_place = [&](std::size_t& at, std::int64_t rowid) -> std::optional<std::size_t> {
        auto place = place_of(by_rowid, at, rowid);
        return place && listed[*place] ? place : std::nullopt;
      };

      // A trade's clips come one after another: gathered until the next trade's begin, then moved
      // into a list of their number, so that no list grows (and moves its clips) as they come.
      Statement& clips = *clips_stmt;
      VELTO_TRY(clips.reset());
      VELTO_TRY(clips.bind_all(rowids));
      at = 0;
      std::optional<std::size_t> owner;
      auto settle = [&] {
        if (owner && !gathered.empty()) {
          auto& list = trades[*owner].clips;
          list.reserve(list.size() + gathered.size());
          std::move(gathered.begin(), gathered.end(), std::back_inserter(list));
        }
        gathered.clear();
      };
      while (VELTO_TRY(clips.step())) {
        auto place = listed_place(at, VELTO_TRY(clips.integer(0)));
        if (place != owner) {
          settle();
          owner = place;
        }
        if (!place) continue;
        ClipRef& c = gathered.emplace_back();
        c.source_id = VELTO_TRY(clips.text(1));
        c.path = VELTO_TRY(clips.text(2));
        c.label = VELTO_TRY(clips.text(3));
        c.source_label = VELTO_TRY(clips.optional_text(4));
        c.footage_start_ts = VELTO_TRY(clips.optional_text(5));
        c.process_name = VELTO_TRY(clips.optional_text(6));
      }
      settle();
      VELTO_TRY(clips.reset());

      // A trade's tags in the tags' list order, placed by rank; a link to a tag that is gone
      // shows nothing.
      Statement& links = *links_stmt;
      VELTO_TRY(links.reset());
      VELTO_TRY(links.bind_all(rowids));
      at = 0;
      std::optional<std::size_t> current;
      auto flush = [&] {
        if (current && !ranks.empty()) {
          std::sort(ranks.begin(), ranks.end());
          auto& list = trades[*current].tags;
          list.reserve(ranks.size());
          for (std::size_t r : ranks)
            list.push_back(tags.ranked[r]);
        }
        ranks.clear();
      };
      while (VELTO_TRY(links.step())) {
        auto place = listed_place(at, VELTO_TRY(links.integer(0)));
        if (place != current) {
          flush();
          current = place;
        }
        if (!place) continue;
        auto rank = tags.rank_of.find(VELTO_TRY(links.text_view(1)));
        if (rank != tags.rank_of.end()) ranks.push_back(rank->second);
      }
      flush();
      VELTO_TRY(links.reset());
      return {};
    }));
    for (std::size_t i = begin; i < end; ++i)
      gone = gone || !listed[i];
  }
  if (gone) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < trades.size(); ++i)
      if (listed[i]) {
        // A trade left where it stands is not moved onto itself, which would empty it.
        if (kept != i) trades[kept] = std::move(trades[i]);
        ++kept;
      }
    trades.resize(kept);
  }
  return trades;
}

namespace {

// How many answers are kept: the Library's list and the summary's two.
constexpr std::size_t kKeptAnswers = 3;

// The query as one text that two queries share only when every field is the same.
std::string query_text(const ClipFilter& f, SortKey key, SortDir dir) {
  std::string out;
  auto text = [&](const std::optional<std::string>& v) {
    if (!v) {
      out += '-';
      return;
    }
    out += fmt::format("+{}:", v->size());
    out += *v;
  };
  auto number = [&](const auto& v) {
    if (v)
      out += fmt::format("+{};", *v);
    else
      out += '-';
  };
  text(f.instrument);
  text(f.account);
  if (f.accounts) {
    out += fmt::format("+{}:", f.accounts->size());
    for (const auto& a : *f.accounts)
      text(a);
  } else {
    out += '-';
  }
  text(f.direction ? std::optional<std::string>(direction_text(*f.direction)) : std::nullopt);
  text(f.outcome ? std::optional<std::string>(outcome_text(*f.outcome)) : std::nullopt);
  text(f.since_rfc3339);
  text(f.until_rfc3339);
  text(f.tag_id);
  out += f.unwatched.value_or(false) ? '+' : '-';
  number(f.min_pnl_points);
  number(f.max_pnl_points);
  number(f.min_duration_secs);
  number(f.max_duration_secs);
  out += sort_key_text(key);
  out += ' ';
  out += sort_dir_text(dir);
  return out;
}

struct JournalMarks {
  std::uint64_t list_writes = 0;
  std::int64_t data_version = 0;
};

}  // namespace

Result<std::shared_ptr<const std::string>> list_trades_answer(Store& store, const ClipFilter& filter,
                                                              SortKey key, SortDir dir) {
  auto kept = VELTO_TRY(list_trades_kept(store, filter, key, dir));
  return std::move(kept.text);
}

Result<KeptListAnswer> list_trades_kept(Store& store, const ClipFilter& filter, SortKey key, SortDir dir) {
  // Tags count across every store of the process, so no two kept texts share one.
  static std::atomic<std::uint64_t> next_tag{0};
  auto& state = StoreInternals::of(store);
  std::string query = query_text(filter, key, dir);
  const JournalMarks marks = VELTO_TRY(store.with_lock([&](Connection& conn) -> Result<JournalMarks> {
    auto version = VELTO_TRY(
        query_optional(conn, "PRAGMA data_version", {}, [](const Statement& r) { return r.integer(0); }));
    return JournalMarks{state.list_writes, version.value_or(0)};
  }));
  {
    std::lock_guard gate(state.answers_gate);
    auto& kept = state.answers;
    for (auto it = kept.begin(); it != kept.end(); ++it) {
      if (it->query != query) continue;
      if (it->list_writes != marks.list_writes || it->data_version != marks.data_version) {
        kept.erase(it);  // out of date: it would only hold its memory until replaced
        break;
      }
      std::rotate(kept.begin(), it, it + 1);
      return KeptListAnswer{kept.front().text, kept.front().tag};
    }
  }

  auto list = VELTO_TRY(list_trades(store, filter, key, dir));
  auto text = std::make_shared<std::string>();
  velto_json::Writer w(*text);
  write_trade_list(w, list);
  KeptListAnswer answer{std::move(text), fmt::format("k{}", ++next_tag)};
  // Kept with the marks read before the list: a write while it was read makes it out of date.
  std::lock_guard gate(state.answers_gate);
  auto& kept = state.answers;
  std::erase_if(kept, [&](const KeptAnswer& k) { return k.query == query; });
  kept.insert(kept.begin(),
              KeptAnswer{std::move(query), marks.list_writes, marks.data_version, answer.text, answer.tag});
  if (kept.size() > kKeptAnswers) kept.resize(kKeptAnswers);
  return answer;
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
