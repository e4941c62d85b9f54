#include "commands/arguments.hpp"

#include <array>
#include <string_view>

#include "velto_json/record.hpp"

namespace app::commands {

namespace vj = velto_json;
using qz_core::store::ClipFilter;
using qz_core::store::TradeNotes;

namespace {

template <class E, std::size_t N>
vj::ReadResult<E> read_enum(vj::ValueReader& r, const std::array<std::string_view, N>& names) {
  auto i = r.read_unit_variant(names);
  if (!i) return vj::fail(std::move(i.error()));
  return static_cast<E>(*i);
}

struct AsDirection {
  vj::ReadResult<qz_core::Direction> operator()(vj::ValueReader& r) const { return read_direction(r); }
};
struct AsOutcome {
  vj::ReadResult<qz_core::store::Outcome> operator()(vj::ValueReader& r) const { return read_outcome(r); }
};

constexpr auto kListed = vj::Absent::Listed;
constexpr auto kRequired = vj::Absent::Required;

}  // namespace

vj::ReadResult<qz_core::Direction> read_direction(vj::ValueReader& r) {
  static constexpr std::array<std::string_view, 2> kNames{"long", "short"};
  return read_enum<qz_core::Direction>(r, kNames);
}

vj::ReadResult<qz_core::store::Outcome> read_outcome(vj::ValueReader& r) {
  static constexpr std::array<std::string_view, 2> kNames{"win", "loss"};
  return read_enum<qz_core::store::Outcome>(r, kNames);
}

vj::ReadResult<qz_core::store::SortKey> read_sort_key(vj::ValueReader& r) {
  static constexpr std::array<std::string_view, 6> kNames{"time",     "pnl_points", "instrument",
                                                          "duration", "size_peak",  "direction"};
  return read_enum<qz_core::store::SortKey>(r, kNames);
}

vj::ReadResult<qz_core::store::SortDir> read_sort_dir(vj::ValueReader& r) {
  static constexpr std::array<std::string_view, 2> kNames{"asc", "desc"};
  return read_enum<qz_core::store::SortDir>(r, kNames);
}

vj::ReadResult<ClipFilter> read_clip_filter(vj::ValueReader& r) {
  const auto text = vj::optional(vj::as_string);
  return vj::read_record<ClipFilter>(
      r, "struct ClipFilter", [] { return ClipFilter{}; },
      vj::field("instrument", &ClipFilter::instrument, text, kListed),
      vj::field("account", &ClipFilter::account, text, kListed),
      vj::field("accounts", &ClipFilter::accounts, vj::optional(vj::list_of(vj::as_string)), kListed),
      vj::field("direction", &ClipFilter::direction, vj::optional(AsDirection{}), kListed),
      vj::field("outcome", &ClipFilter::outcome, vj::optional(AsOutcome{}), kListed),
      vj::field("since_rfc3339", &ClipFilter::since_rfc3339, text, kListed),
      vj::field("until_rfc3339", &ClipFilter::until_rfc3339, text, kListed),
      vj::field("tag_id", &ClipFilter::tag_id, text, kListed),
      vj::field("unwatched", &ClipFilter::unwatched, vj::optional(vj::as_bool), kListed),
      vj::field("min_pnl_points", &ClipFilter::min_pnl_points, vj::optional(vj::as_f64), kListed),
      vj::field("max_pnl_points", &ClipFilter::max_pnl_points, vj::optional(vj::as_f64), kListed),
      vj::field("min_duration_secs", &ClipFilter::min_duration_secs, vj::optional(vj::as_i64), kListed),
      vj::field("max_duration_secs", &ClipFilter::max_duration_secs, vj::optional(vj::as_i64), kListed));
}

vj::ReadResult<TradeNotes> read_trade_notes(vj::ValueReader& r) {
  const auto text = vj::optional(vj::as_string);
  return vj::read_record<TradeNotes>(
      r, "struct TradeNotes", [] { return TradeNotes{}; },
      vj::field("general_assessment", &TradeNotes::general_assessment, text, kListed),
      vj::field("entry_exit", &TradeNotes::entry_exit, text, kListed),
      vj::field("emotions", &TradeNotes::emotions, text, kListed),
      vj::field("process_vs_outcome", &TradeNotes::process_vs_outcome, text, kListed),
      vj::field("learning", &TradeNotes::learning, text, kListed),
      vj::field("mood_rating", &TradeNotes::mood_rating, vj::optional(vj::as_i64), kListed));
}

vj::ReadResult<RetroClipRequest> read_retro_clip_request(vj::ValueReader& r) {
  return vj::read_record<RetroClipRequest>(
      r, "struct RetroClipRequest", [] { return RetroClipRequest{}; },
      vj::field("date", &RetroClipRequest::date, vj::as_string, kRequired),
      vj::field("start_rfc3339", &RetroClipRequest::start_rfc3339, vj::as_string, kRequired),
      vj::field("end_rfc3339", &RetroClipRequest::end_rfc3339, vj::as_string, kRequired),
      vj::field("source_ids", &RetroClipRequest::source_ids, vj::list_of(vj::as_string), kRequired),
      vj::field("note", &RetroClipRequest::note, vj::optional(vj::as_string), kListed));
}

}  // namespace app::commands
