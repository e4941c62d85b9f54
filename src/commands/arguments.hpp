#pragma once

// The argument records of the commands and their readers from an already parsed JSON value:
// the trade filter, the notes, the retroactive clip request, and the enumerations they carry.

#include <optional>
#include <string>
#include <vector>

#include "qz_core/store/list.hpp"
#include "qz_core/store/markers.hpp"
#include "qz_core/trade.hpp"
#include "velto_json/error.hpp"
#include "velto_json/value_reader.hpp"

namespace app::commands {

// A clip cut from recorded footage for a span the user picks. The texts are checked by the
// command body, not here.
struct RetroClipRequest {
  std::string date;           // "%Y-%m-%d"
  std::string start_rfc3339;  // RFC 3339 instant
  std::string end_rfc3339;
  std::vector<std::string> source_ids;
  std::optional<std::string> note;
  friend bool operator==(const RetroClipRequest&, const RetroClipRequest&) = default;
};

// Each reads one value: an object by its keys or an array of its fields in order (every
// field, optional ones as null); any other JSON kind is refused with "struct {Name}".
velto_json::ReadResult<qz_core::store::ClipFilter> read_clip_filter(velto_json::ValueReader& r);
velto_json::ReadResult<qz_core::store::TradeNotes> read_trade_notes(velto_json::ValueReader& r);
velto_json::ReadResult<RetroClipRequest> read_retro_clip_request(velto_json::ValueReader& r);

// Enumerations: the variant's text, or an object whose one key is that text with a null value.
velto_json::ReadResult<qz_core::Direction> read_direction(velto_json::ValueReader& r);
velto_json::ReadResult<qz_core::store::Outcome> read_outcome(velto_json::ValueReader& r);
velto_json::ReadResult<qz_core::store::SortKey> read_sort_key(velto_json::ValueReader& r);
velto_json::ReadResult<qz_core::store::SortDir> read_sort_dir(velto_json::ValueReader& r);

}  // namespace app::commands
