#pragma once

// One telemetry event: a spool line and an element of an upload.

#include <optional>
#include <string>
#include <string_view>

#include "velto_base/error.hpp"
#include "velto_json/value.hpp"

namespace qz_telemetry {

struct Event {
  std::string event;
  velto_json::Value props;  // an object, its keys sorted at every depth
  std::string install_id;
  std::optional<std::string> user_id;
  std::string session_id;
  std::string app_version;
  std::string app_commit;
  std::string os;
  std::string client_ts;
  friend bool operator==(const Event&, const Event&) = default;
};

// The value as an event's properties: an object with its keys sorted (at every depth, the last of
// a repeated key kept); anything else becomes {}.
velto_json::Value event_props(const velto_json::Value& props);

// Compact JSON, fields in order, user_id null when absent.
std::string to_json(const Event& event);
// Every key but user_id required (user_id may be missing or null); unknown keys skipped; a key
// given twice fails. The reader's text on failure.
velto_base::Result<Event> event_from_json(std::string_view text);

// Now in UTC with exactly three fraction digits and "Z": 2025-03-04T05:06:07.089Z.
std::string client_ts();

}  // namespace qz_telemetry
