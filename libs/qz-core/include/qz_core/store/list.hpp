#pragma once

// The read side behind the trade list, the review's baselines and the CSV export: every stored
// round trip and tagged moment that passes a filter, sorted, with its clips and tags; the
// averages over one instrument root; and the flat export row of one listed trade.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qz_core/store/markers.hpp"
#include "qz_core/store/store.hpp"
#include "qz_core/store/tags.hpp"
#include "qz_core/trade.hpp"
#include "velto_json/writer.hpp"

namespace qz_core::store {

// "win" (pnl_points above 0) or "loss" (below 0).
enum class Outcome { Win, Loss };
// "time", "pnl_points", "instrument", "duration", "size_peak", "direction".
enum class SortKey { Time, PnlPoints, Instrument, Duration, SizePeak, Direction };
// "asc" or "desc".
enum class SortDir { Asc, Desc };

std::string_view outcome_text(Outcome o);
std::string_view sort_key_text(SortKey k);
std::string_view sort_dir_text(SortDir d);
// The value of one of the texts above, or none for any other text.
std::optional<Outcome> outcome_from_text(std::string_view text);
std::optional<SortKey> sort_key_from_text(std::string_view text);
std::optional<SortDir> sort_dir_from_text(std::string_view text);

// The trade list's filter; an absent field adds no condition, present ones must all hold.
struct ClipFilter {
  // The instrument starts with the text, as a LIKE pattern: ASCII letter case ignored, "_" and
  // "%" in it act as wildcards. Bound as a value, never part of the statement.
  std::optional<std::string> instrument;
  // The account equals the text; tagged moments of every account pass.
  std::optional<std::string> account;
  // The account is one of the texts; tagged moments pass. An empty list keeps only them.
  std::optional<std::vector<std::string>> accounts;
  std::optional<Direction> direction;
  std::optional<Outcome> outcome;
  // RFC 3339 instants with any offset; entry_ts at or after / at or before.
  std::optional<std::string> since_rfc3339;
  std::optional<std::string> until_rfc3339;
  std::optional<std::string> tag_id;
  // true: never watched; false: no condition.
  std::optional<bool> unwatched;
  std::optional<double> min_pnl_points;
  std::optional<double> max_pnl_points;
  // The duration rounded to whole seconds.
  std::optional<std::int64_t> min_duration_secs;
  std::optional<std::int64_t> max_duration_secs;
};

// One clip as listed with its trade.
struct ClipRef {
  std::string source_id;
  std::string path;
  std::string label;
  std::optional<std::string> source_label;
  std::optional<std::string> footage_start_ts;
  std::optional<std::string> process_name;
  friend bool operator==(const ClipRef&, const ClipRef&) = default;
};

// One listed round trip or tagged moment. The time texts are as stored.
struct TradeSummary {
  std::string id;
  std::string instrument;
  std::string account;
  Direction direction = Direction::Long;
  std::string entry_ts;
  std::string exit_ts;
  double pnl_points = 0.0;
  bool pnl_estimated = false;
  std::uint32_t size_peak = 0;
  std::int64_t duration_secs = 0;  // truncated toward zero
  std::optional<std::string> note;
  std::vector<ClipRef> clips;  // by source_id
  std::vector<Tag> tags;       // by display order, then name without ASCII case
  std::string clip_status;
  std::optional<double> mfe_points;
  std::optional<double> mae_points;
  std::optional<std::string> mfe_at;
  std::optional<std::string> mae_at;
  bool excursion_partial = false;
  std::optional<std::string> watched_at;  // absent: never watched
  friend bool operator==(const TradeSummary&, const TradeSummary&) = default;
};

// The members in field order, null for absent values.
void write_json(velto_json::Writer& w, const TradeSummary& t);
// The list as one array of those objects, its room reserved up front from the texts' sizes, so
// a long list is not copied each time the text outgrows its buffer.
void write_trade_list(velto_json::Writer& w, std::span<const TradeSummary> list);

// Averages over the closed round trips of one instrument root; an average is absent when no
// trade (with a value) matches.
struct TradeBaselines {
  std::int64_t trades = 0;
  std::optional<double> avg_size;
  std::optional<double> avg_hold_secs;
  std::optional<double> avg_pnl_points;
  std::optional<double> win_rate;  // 0.0 to 1.0, a trade at exactly 0 not winning
  std::optional<double> avg_mfe_points;
  std::optional<double> avg_mae_points;
  friend bool operator==(const TradeBaselines&, const TradeBaselines&) = default;
};

// One row of the CSV export; the column order is the field order, export_columns() the header.
struct TradeExportRecord {
  std::string id;
  std::string instrument;
  std::string account;
  std::string direction;  // "long" or "short"
  std::string entry_ts;
  std::string exit_ts;
  std::int64_t duration_secs = 0;
  double pnl_points = 0.0;
  bool pnl_estimated = false;
  std::uint32_t size_peak = 0;
  std::optional<double> mfe_points;
  std::optional<double> mae_points;
  std::optional<std::string> mfe_at;
  std::optional<std::string> mae_at;
  bool mae_mfe_partial = false;
  std::string tags;  // names joined with ";"
  std::string clip_status;
  std::uint64_t clip_count = 0;
  std::string clip_paths;  // joined with ";"
  std::optional<std::string> note_general_assessment;
  std::optional<std::string> note_entry_exit;
  std::optional<std::string> note_emotions;
  std::optional<std::string> note_process_vs_outcome;
  std::optional<std::string> note_learning;
  std::optional<std::int64_t> mood_rating;
  friend bool operator==(const TradeExportRecord&, const TradeExportRecord&) = default;
};

// The 25 column names, in column order.
const std::array<std::string_view, 25>& export_columns();

// Every matching row, sorted by the key in the direction given, then newest entry first, each
// with its clips and tags. The order is taken under one short hold of the store lock (a walk of
// the sort key's index), the rows with their clips and tag links in slices of a few hundred after
// it, each under a hold of its own, so that a fill waiting for the lock never waits for a whole
// long list: each row is as it stood when its slice was read, and still passes the filter then (a
// row deleted or changed out of the filter meanwhile is left out). A since or until that is not
// an RFC 3339 date-time fails with the parser's error before anything is read. A stored direction
// other than "long" or "short" lists as long, with a warning.
Result<std::vector<TradeSummary>> list_trades(Store& store, const ClipFilter& filter, SortKey key,
                                              SortDir dir);

// The list as the command answers it, the text write_trade_list writes. The last few answers are
// kept: the same query asked again answers the kept text while no row of the tables the list
// reads (trades, clips, tags, trade_tags) has been written since it was read, by this store or
// any other connection; every such write makes the next call read the list again.
Result<std::shared_ptr<const std::string>> list_trades_answer(Store& store, const ClipFilter& filter,
                                                              SortKey key, SortDir dir);

// The same answer with its tag: two answers share a tag only when they are one kept text, so a
// caller holding a tag knows the text without being sent it again.
struct KeptListAnswer {
  std::shared_ptr<const std::string> text;
  std::string tag;
};
Result<KeptListAnswer> list_trades_kept(Store& store, const ClipFilter& filter, SortKey key, SortDir dir);

// Only round trips count. A root (trimmed; blank adds no condition) matches the instrument
// itself and the instrument followed by a space and anything ("MNQ" matches "MNQ 03-25", not
// "MNQZ5"; "_" and "%" in the root act as LIKE wildcards there); an account (trimmed) must equal.
Result<TradeBaselines> trade_baselines(Store& store, const std::optional<std::string>& instrument_root,
                                       const std::optional<std::string>& account);

// The export row of one listed trade and its notes. Pure.
TradeExportRecord export_record(const TradeSummary& summary, const TradeNotes& notes);

// ---- Trade answer lists --------------------------------------------------------------------
//
// The "clips" and "tags" members of a trade answer, written into an object that already holds
// earlier members. A clip has source_id, path and label (texts) and source_label,
// footage_start_ts and process_name (optional texts, null when absent); a tag has id, name and
// color. Lists are written in the order given; an empty one as [].
template <class Clips>
void write_clips_member(velto_json::Writer& w, const Clips& clips) {
  w.key("clips").begin_array();
  auto optional_text = [&](const auto& v) {
    if (v)
      w.string(*v);
    else
      w.null();
  };
  for (const auto& c : clips) {
    w.begin_object();
    w.key("source_id").string(c.source_id);
    w.key("path").string(c.path);
    w.key("label").string(c.label);
    w.key("source_label");
    optional_text(c.source_label);
    w.key("footage_start_ts");
    optional_text(c.footage_start_ts);
    w.key("process_name");
    optional_text(c.process_name);
    w.end_object();
  }
  w.end_array();
}

void write_tags_member(velto_json::Writer& w, std::span<const Tag> tags);

}  // namespace qz_core::store
