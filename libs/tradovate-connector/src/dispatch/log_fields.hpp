#pragma once

// How the dispatcher's log events show their field values.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velto_json/value.hpp"

namespace tradovate_connector::dispatch::detail {

inline constexpr std::string_view kTarget = "tradovate_connector::dispatch";

// The key names of an object, in alphabetical order: ["a", "b"]; None for any other value.
std::string keys_field(const velto_json::Value& v);
// Every name masked: ["…-56", "…"].
std::string masked_list(const std::vector<std::string>& names);
std::string optional_id(const std::optional<std::int64_t>& id);  // Some(3) or None
// A text that came from outside, control characters escaped.
std::string outside_text(std::string_view text);

}  // namespace tradovate_connector::dispatch::detail
