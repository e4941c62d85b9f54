#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "velto_json/error.hpp"

namespace velto_json {

struct Member;

// A parsed JSON value. Numbers keep the kind they were read as: a whole number without fraction
// or exponent is Unsigned when it is not negative and Signed when it is; every other number
// (and minus zero, and whole numbers beyond 64 bits) is Float. An object holds its members in
// the order it was built with: parse_value() sorts them by key bytes and keeps the last of a
// repeated key, as a parsed command argument has them.
class Value {
 public:
  enum class Kind { Null, Bool, Unsigned, Signed, Float, String, Array, Object };
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int n) : Value(static_cast<std::int64_t>(n)) {}
  Value(std::int64_t n) {
    if (n >= 0)
      v_ = static_cast<std::uint64_t>(n);
    else
      v_ = n;
  }
  Value(unsigned n) : v_(static_cast<std::uint64_t>(n)) {}
  Value(std::uint64_t n) : v_(n) {}
  Value(double x) : v_(x) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}

  static Value array(Array elements = {});
  // Members kept in the order given, repeated keys included.
  static Value object(Object members = {});
  // Members sorted by key bytes; of a repeated key the last one stays.
  static Value sorted_object(Object members);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Accessors of the held kind (undefined for another kind; check kind() first).
  bool as_bool() const { return std::get<bool>(v_); }
  std::uint64_t as_unsigned() const { return std::get<std::uint64_t>(v_); }
  std::int64_t as_signed() const { return std::get<std::int64_t>(v_); }
  double as_float() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Array& elements() const { return std::get<Array>(v_); }
  Array& elements() { return std::get<Array>(v_); }
  const Object& members() const { return std::get<Object>(v_); }
  Object& members() { return std::get<Object>(v_); }

  // The first member with this key, or null.
  const Value* find(std::string_view key) const;

  // How reading errors name this value ("null", "integer `5`", "string \"x\"", "map", ...).
  std::string describe() const;

  friend bool operator==(const Value&, const Value&);

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> v_;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

// Reads one JSON document (white space around it allowed) into a Value with sorted, unique
// object keys; errors carry the position.
ReadResult<Value> parse_value(std::string_view text);

}  // namespace velto_json
