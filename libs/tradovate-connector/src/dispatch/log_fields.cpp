#include "dispatch/log_fields.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tradovate_connector/records/records.hpp"
#include "velto_log/log.hpp"

namespace tradovate_connector::dispatch::detail {

std::string keys_field(const velto_json::Value& v) {
  if (!v.is_object()) return "None";
  std::vector<std::string_view> keys;
  for (const auto& m : v.members())
    keys.push_back(m.key);
  std::sort(keys.begin(), keys.end());
  std::string out = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) out += ", ";
    out += records::debug_string(keys[i]);
  }
  return out + "]";
}

std::string masked_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += records::debug_string(records::mask_account(names[i]));
  }
  return out + "]";
}

std::string optional_id(const std::optional<std::int64_t>& id) {
  return id ? fmt::format("Some({})", *id) : std::string("None");
}

std::string outside_text(std::string_view text) {
  return velto_log::escape_control(text);
}

}  // namespace tradovate_connector::dispatch::detail
