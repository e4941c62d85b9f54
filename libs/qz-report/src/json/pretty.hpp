#pragma once

#include <string>

#include "velto_json/value.hpp"

namespace qz_report::json {

// Pretty JSON of a value: two-space indent, "key": value, members in the order the value holds
// them, "[]" and "{}" for empty containers, no line end after the last line.
std::string to_pretty(const velto_json::Value& v);

}  // namespace qz_report::json
