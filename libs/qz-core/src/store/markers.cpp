#include <cmath>

#include "qz_core/store/markers.hpp"
#include "store/db.hpp"
#include "velto_base/uuid.hpp"
#include "velto_unicode/unicode.hpp"

namespace qz_core::store {
namespace {

velto_base::Result<Marker> read_marker(const store::Statement& row) {
  Marker m;
  m.id = VELTO_TRY(row.text(0));
  m.ts = VELTO_TRY(row.text(1));
  m.note = VELTO_TRY(row.optional_text(2));
  m.clipped = VELTO_TRY(row.flag(3));
  m.created_at = VELTO_TRY(row.text(4));
  return m;
}

// Trimmed, or absent when blank.
std::optional<std::string> cleaned_note(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view trimmed = velto_unicode::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

void write_json(velto_json::Writer& w, const Marker& m) {
  w.begin_object().key("id").string(m.id).key("ts").string(m.ts).key("note");
  w.string_or_null(m.note);
  w.key("clipped").boolean(m.clipped).key("created_at").string(m.created_at).end_object();
}

void write_json(velto_json::Writer& w, const MomentTag& m) {
  w.begin_object()
      .key("id")
      .string(m.id)
      .key("trade_id")
      .string(m.trade_id)
      .key("t_secs")
      .number(m.t_secs)
      .key("label")
      .string(m.label)
      .key("created_at")
      .string(m.created_at)
      .end_object();
}

void write_json(velto_json::Writer& w, const TradeNotes& n) {
  w.begin_object();
  w.key("general_assessment");
  w.string_or_null(n.general_assessment);
  w.key("entry_exit");
  w.string_or_null(n.entry_exit);
  w.key("emotions");
  w.string_or_null(n.emotions);
  w.key("process_vs_outcome");
  w.string_or_null(n.process_vs_outcome);
  w.key("learning");
  w.string_or_null(n.learning);
  w.key("mood_rating");
  if (n.mood_rating)
    w.integer(*n.mood_rating);
  else
    w.null();
  w.end_object();
}

// ---- Markers ----

Result<Marker> insert_marker(Store& store, const velto_time::Instant& ts,
                             const std::optional<std::string>& note) {
  Marker m{velto_base::uuid_v4(), to_rfc3339(ts), note, false, to_rfc3339(store.now())};
  return store.with_lock([&](Connection& conn) -> Result<Marker> {
    VELTO_TRY(execute(conn,
                      "INSERT INTO markers (id, ts, note, clipped, created_at)\n"
                      "  VALUES (?1, ?2, ?3, ?4, ?5)",
                      {m.id, m.ts, m.note, std::int64_t{0}, m.created_at}));
    return m;
  });
}

Status update_marker(Store& store, std::string_view id, const std::optional<std::string>& note,
                     std::optional<bool> clipped) {
  return store.with_lock([&](Connection& conn) -> Status {
    if (note) VELTO_TRY(execute(conn, "UPDATE markers SET note = ?2 WHERE id = ?1", {id, *note}));
    if (clipped) VELTO_TRY(execute(conn, "UPDATE markers SET clipped = ?2 WHERE id = ?1", {id, *clipped}));
    return {};
  });
}

Status delete_marker(Store& store, std::string_view id) {
  return store.with_lock([&](Connection& conn) -> Status {
    VELTO_TRY(execute(conn, "DELETE FROM markers WHERE id = ?1", {id}));
    return {};
  });
}

Result<std::vector<Marker>> list_markers_between(Store& store, const velto_time::Instant& start,
                                                 const velto_time::Instant& end) {
  std::string from = to_rfc3339(start);
  std::string to = to_rfc3339(end);
  return store.with_lock([&](Connection& conn) {
    return query_readable_rows(conn,
                               "SELECT id, ts, note, clipped, created_at FROM markers\n"
                               "  WHERE ts >= ?1 AND ts < ?2 ORDER BY ts ASC",
                               {from, to}, "marker", read_marker);
  });
}

// ---- Moment tags ----

Result<MomentTag> add_moment_tag(Store& store, std::string_view trade_id, double t_secs,
                                 std::string_view label) {
  std::string_view trimmed = velto_unicode::trim(label);
  if (trimmed.empty()) return velto_base::fail("moment label cannot be empty");
  if (!std::isfinite(t_secs)) return velto_base::fail("moment time must be a finite number of seconds");
  // The comparison also turns -0.0 into 0.0.
  MomentTag m{velto_base::uuid_v4(), std::string(trade_id), t_secs > 0.0 ? t_secs : 0.0, std::string(trimmed),
              to_rfc3339(store.now())};
  return store.with_lock([&](Connection& conn) -> Result<MomentTag> {
    VELTO_TRY(execute(conn,
                      "INSERT INTO moment_tags (id, trade_id, t_secs, label, created_at)\n"
                      "  VALUES (?1, ?2, ?3, ?4, ?5)",
                      {m.id, m.trade_id, m.t_secs, m.label, m.created_at}));
    return m;
  });
}

Result<std::vector<MomentTag>> list_moment_tags(Store& store, std::string_view trade_id) {
  return store.with_lock([&](Connection& conn) {
    return query_readable_rows(conn,
                               "SELECT id, trade_id, t_secs, label, created_at\n"
                               "  FROM moment_tags WHERE trade_id = ?1 ORDER BY t_secs, created_at",
                               {trade_id}, "moment tag", [](const Statement& row) -> Result<MomentTag> {
                                 MomentTag m;
                                 m.id = VELTO_TRY(row.text(0));
                                 m.trade_id = VELTO_TRY(row.text(1));
                                 m.t_secs = VELTO_TRY(row.real(2));
                                 m.label = VELTO_TRY(row.text(3));
                                 m.created_at = VELTO_TRY(row.text(4));
                                 return m;
                               });
  });
}

Status delete_moment_tag(Store& store, std::string_view id) {
  return store.with_lock([&](Connection& conn) -> Status {
    VELTO_TRY(execute(conn, "DELETE FROM moment_tags WHERE id = ?1", {id}));
    return {};
  });
}

// ---- Trade notes ----

Result<std::optional<TradeNotes>> get_trade_notes(Store& store, std::string_view trade_id) {
  return store.with_lock([&](Connection& conn) {
    return query_optional(conn,
                          "SELECT general_assessment, entry_exit, emotions, process_vs_outcome, learning, "
                          "mood_rating\n"
                          "  FROM trade_notes WHERE trade_id = ?1",
                          {trade_id}, [](const Statement& row) -> Result<TradeNotes> {
                            TradeNotes n;
                            n.general_assessment = VELTO_TRY(row.optional_text(0));
                            n.entry_exit = VELTO_TRY(row.optional_text(1));
                            n.emotions = VELTO_TRY(row.optional_text(2));
                            n.process_vs_outcome = VELTO_TRY(row.optional_text(3));
                            n.learning = VELTO_TRY(row.optional_text(4));
                            n.mood_rating = VELTO_TRY(row.optional_integer(5));
                            return n;
                          });
  });
}

Status set_trade_notes(Store& store, std::string_view trade_id, const TradeNotes& notes) {
  std::string updated_at = to_rfc3339(store.now());
  std::optional<std::int64_t> mood;
  if (notes.mood_rating && *notes.mood_rating >= 1 && *notes.mood_rating <= 5) mood = notes.mood_rating;
  return store.with_lock([&](Connection& conn) -> Status {
    VELTO_TRY(execute(conn,
                      "INSERT OR REPLACE INTO trade_notes\n"
                      "  (trade_id, general_assessment, entry_exit, emotions, process_vs_outcome, learning, "
                      "mood_rating, updated_at)\n"
                      "  VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                      {trade_id, cleaned_note(notes.general_assessment), cleaned_note(notes.entry_exit),
                       cleaned_note(notes.emotions), cleaned_note(notes.process_vs_outcome),
                       cleaned_note(notes.learning), mood, updated_at}));
    return {};
  });
}

}  // namespace qz_core::store
