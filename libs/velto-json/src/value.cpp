#include "velto_json/value.hpp"

#include <algorithm>

#include "velto_json/text_reader.hpp"

namespace velto_json {

Value Value::array(Array elements) {
  Value v;
  v.v_ = std::move(elements);
  return v;
}

Value Value::object(Object members) {
  Value v;
  v.v_ = std::move(members);
  return v;
}

Value Value::sorted_object(Object members) {
  // Stable sort, then keep the last of each run of equal keys.
  std::stable_sort(members.begin(), members.end(),
                   [](const Member& a, const Member& b) { return a.key < b.key; });
  Object unique;
  unique.reserve(members.size());
  for (auto& m : members) {
    if (!unique.empty() && unique.back().key == m.key)
      unique.back().value = std::move(m.value);
    else
      unique.push_back(std::move(m));
  }
  return object(std::move(unique));
}

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  for (const auto& m : members())
    if (m.key == key) return &m.value;
  return nullptr;
}

std::string Value::describe() const {
  switch (kind()) {
    case Kind::Null:
      return found::null();
    case Kind::Bool:
      return found::boolean(as_bool());
    case Kind::Unsigned:
      return found::integer(as_unsigned());
    case Kind::Signed:
      return found::integer(as_signed());
    case Kind::Float:
      return found::floating(as_float());
    case Kind::String:
      return found::string(as_string());
    case Kind::Array:
      return found::sequence();
    case Kind::Object:
      return found::map();
  }
  return found::null();
}

bool operator==(const Value& a, const Value& b) {
  return a.v_ == b.v_;
}

ReadResult<Value> parse_value(std::string_view text) {
  TextReader r(text);
  auto v = r.read_value();
  if (!v) return v;
  if (auto e = r.end(); !e) return fail(std::move(e.error()));
  return v;
}

}  // namespace velto_json
