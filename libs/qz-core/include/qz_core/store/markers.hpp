#pragma once

// Markers (instants marked while recording or posted by a sidecar), moment tags (labelled points
// inside a trade's review) and the journal notes of one trade. Each operation is one short call
// under the store lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qz_core/store/store.hpp"
#include "qz_core/trade.hpp"
#include "velto_json/writer.hpp"
#include "velto_time/time.hpp"

namespace qz_core::store {

// A marked instant of the journal; ts and created_at are the journal's RFC 3339 texts.
struct Marker {
  std::string id;
  std::string ts;
  std::optional<std::string> note;
  bool clipped = false;
  std::string created_at;

  friend bool operator==(const Marker&, const Marker&) = default;
};

// {"id","ts","note","clipped","created_at"}, note null when absent.
void write_json(velto_json::Writer& w, const Marker& m);

// A labelled point in time inside a trade's clip.
struct MomentTag {
  std::string id;
  std::string trade_id;
  double t_secs = 0.0;  // finite and not negative once stored
  std::string label;    // trimmed, never empty
  std::string created_at;
  friend bool operator==(const MomentTag&, const MomentTag&) = default;
};

// The journal notes of one trade; a stored mood_rating is 1 to 5.
struct TradeNotes {
  std::optional<std::string> general_assessment;
  std::optional<std::string> entry_exit;
  std::optional<std::string> emotions;
  std::optional<std::string> process_vs_outcome;
  std::optional<std::string> learning;
  std::optional<std::int64_t> mood_rating;
  friend bool operator==(const TradeNotes&, const TradeNotes&) = default;
};

// {"id","trade_id","t_secs","label","created_at"}.
void write_json(velto_json::Writer& w, const MomentTag& m);
// {"general_assessment","entry_exit","emotions","process_vs_outcome","learning","mood_rating"},
// each null when absent.
void write_json(velto_json::Writer& w, const TradeNotes& n);

// A new marker at `ts` with the note exactly as given, not clipped, created now.
Result<Marker> insert_marker(Store& store, const velto_time::Instant& ts,
                             const std::optional<std::string>& note);
// A given note is written as passed (an empty text stays empty; NULL cannot be put back); a
// given flag replaces clipped. Two separate statements: a failing flag update leaves the note
// written. An unknown id changes nothing.
Status update_marker(Store& store, std::string_view id, const std::optional<std::string>& note,
                     std::optional<bool> clipped);
Status delete_marker(Store& store, std::string_view id);
// The markers with start <= ts < end, in ts order.
Result<std::vector<Marker>> list_markers_between(Store& store, const velto_time::Instant& start,
                                                 const velto_time::Instant& end);

// Fails with "moment label cannot be empty" for a label that is blank after White_Space trimming,
// then with "moment time must be a finite number of seconds" for NaN or an infinity. A negative
// time (and -0.0) is stored as 0.0. The trade id is not looked up.
Result<MomentTag> add_moment_tag(Store& store, std::string_view trade_id, double t_secs,
                                 std::string_view label);
// By t_secs, then by creation time.
Result<std::vector<MomentTag>> list_moment_tags(Store& store, std::string_view trade_id);
Status delete_moment_tag(Store& store, std::string_view id);

// None when the trade has no notes row.
Result<std::optional<TradeNotes>> get_trade_notes(Store& store, std::string_view trade_id);
// Replaces the trade's notes whole: texts are trimmed and a blank one is stored as NULL; a mood
// rating outside 1 to 5 is stored as NULL.
Status set_trade_notes(Store& store, std::string_view trade_id, const TradeNotes& notes);

}  // namespace qz_core::store
