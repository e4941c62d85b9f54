#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "velto_json/error.hpp"
#include "velto_json/value.hpp"

namespace velto_json {

// TextReader's interface over an already parsed Value (a command argument): the same reads with
// the same texts, objects met in the order the value holds its members (byte order for
// parse_value()), and no positions. An array read as a struct must be used up: an element left
// over fails with "invalid length {n}, expected fewer elements in array".
class ValueReader {
 public:
  class MapAccess;
  class SeqAccess;

  explicit ValueReader(const Value& v) : v_(v) {}

  ReadResult<std::int64_t> read_i64(std::string_view expected = "i64");
  ReadResult<std::uint64_t> read_u64(std::string_view expected = "u64");
  ReadResult<std::uint32_t> read_u32(std::string_view expected = "u32");
  ReadResult<double> read_f64(std::string_view expected = "f64");
  ReadResult<bool> read_bool(std::string_view expected = "a boolean");
  ReadResult<std::string> read_string(std::string_view expected = "a string");
  template <class F>
  auto read_str(std::string_view expected, F&& visit) -> std::invoke_result_t<F, std::string_view> {
    if (!v_.is_string()) return fail(invalid_type(v_.describe(), expected));
    return visit(std::string_view(v_.as_string()));
  }
  ReadResult<std::size_t> read_identifier(std::span<const std::string_view> names,
                                          std::string_view expected = "variant identifier");
  // The string "name", or an object with exactly one member {"name": null}.
  ReadResult<std::size_t> read_unit_variant(std::span<const std::string_view> names);
  ReadResult<bool> read_null() { return v_.is_null(); }
  ReadResult<Value> read_content() { return v_; }
  ReadResult<Value> read_value() { return v_; }
  ReadStatus skip() { return {}; }

  template <class V>
  auto read_struct(std::string_view expected, V&& visitor)
      -> decltype(visitor.visit_map(std::declval<MapAccess&>()));
  template <class F>
  auto read_seq(std::string_view expected, F&& visit) -> std::invoke_result_t<F, SeqAccess&>;
  template <class F>
  auto read_map(std::string_view expected, F&& visit) -> std::invoke_result_t<F, MapAccess&>;

  ReadStatus end() { return {}; }
  template <class R>
  R fix(R&& r) {
    return std::forward<R>(r);
  }

  const Value& value() const { return v_; }

 private:
  const Value& v_;
};

class ValueReader::MapAccess {
 public:
  explicit MapAccess(const Value::Object& members) : members_(members) {}
  ReadResult<std::optional<std::string_view>> next_key() {
    if (next_ >= members_.size()) return std::nullopt;
    return std::optional<std::string_view>(members_[next_].key);
  }
  template <class F>
  auto next_value(F&& read) -> std::invoke_result_t<F, ValueReader&> {
    ValueReader r(members_[next_++].value);
    return read(r);
  }
  ReadStatus skip_value() {
    ++next_;
    return {};
  }
  std::size_t remaining() const { return members_.size() - next_; }

 private:
  const Value::Object& members_;
  std::size_t next_ = 0;
};

class ValueReader::SeqAccess {
 public:
  explicit SeqAccess(const Value::Array& elements) : elements_(elements) {}
  template <class F>
  auto next_element(F&& read)
      -> ReadResult<std::optional<typename std::invoke_result_t<F, ValueReader&>::value_type>> {
    if (next_ >= elements_.size()) return std::nullopt;
    ValueReader r(elements_[next_++]);
    auto v = read(r);
    if (!v) return fail(std::move(v.error()));
    return std::optional(std::move(*v));
  }
  ReadResult<bool> advance() { return next_ < elements_.size(); }
  std::size_t remaining() const { return elements_.size() - next_; }

 private:
  const Value::Array& elements_;
  std::size_t next_ = 0;
};

template <class V>
auto ValueReader::read_struct(std::string_view expected, V&& visitor)
    -> decltype(visitor.visit_map(std::declval<MapAccess&>())) {
  if (v_.is_object()) {
    MapAccess access(v_.members());
    auto ret = visitor.visit_map(access);
    if (ret && access.remaining() != 0)
      return fail(invalid_length(v_.members().size(), "fewer elements in map"));
    return ret;
  }
  if (v_.is_array()) {
    SeqAccess access(v_.elements());
    auto ret = visitor.visit_seq(access);
    if (ret && access.remaining() != 0)
      return fail(invalid_length(v_.elements().size(), "fewer elements in array"));
    return ret;
  }
  return fail(invalid_type(v_.describe(), expected));
}

template <class F>
auto ValueReader::read_seq(std::string_view expected, F&& visit) -> std::invoke_result_t<F, SeqAccess&> {
  if (!v_.is_array()) return fail(invalid_type(v_.describe(), expected));
  SeqAccess access(v_.elements());
  auto ret = visit(access);
  if (ret && access.remaining() != 0)
    return fail(invalid_length(v_.elements().size(), "fewer elements in array"));
  return ret;
}

template <class F>
auto ValueReader::read_map(std::string_view expected, F&& visit) -> std::invoke_result_t<F, MapAccess&> {
  if (!v_.is_object()) return fail(invalid_type(v_.describe(), expected));
  MapAccess access(v_.members());
  auto ret = visit(access);
  if (ret && access.remaining() != 0)
    return fail(invalid_length(v_.members().size(), "fewer elements in map"));
  return ret;
}

}  // namespace velto_json
