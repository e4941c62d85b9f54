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

// A pull reader over JSON text: one pass, straight into the caller's fields, no tree. Each read
// takes one value of the form it names (skipping white space before it: space, tab, line feed,
// carriage return) and fails with the texts of error.hpp plus the position where it stopped.
//
// Containers are read through visitors:
//   r.read_struct("struct Foo", visitor)  visitor.visit_map(MapAccess&) for an object,
//                                         visitor.visit_seq(SeqAccess&) for an array
//   r.read_seq("a sequence", fn)          fn(SeqAccess&)
//   r.read_map("a map", fn)               fn(MapAccess&)
// Each returns what the visitor returns. Every object or array entered counts one level
// against a budget of 128: entering when only one is left fails with "recursion limit
// exceeded", so 127 levels can be read. Values skipped with skip() count only when
// Options::count_skipped_levels is set.
//
// The same interface is offered by ValueReader over a parsed Value, so one generic reading
// function serves both.
class TextReader {
 public:
  struct Options {
    bool count_skipped_levels = false;
  };

  class MapAccess;
  class SeqAccess;

  explicit TextReader(std::string_view text) : TextReader(text, Options{}) {}
  TextReader(std::string_view text, Options options);

  // Numbers. A whole number is an integer; a fraction, an exponent, minus zero or a whole
  // number beyond the 64-bit ranges is floating point and refused by the integer reads with
  // "invalid type: floating point `x`, expected {expected}"; an integer outside the target's
  // range is "invalid value: integer `n`, expected {expected}".
  ReadResult<std::int64_t> read_i64(std::string_view expected = "i64");
  ReadResult<std::uint64_t> read_u64(std::string_view expected = "u64");
  ReadResult<std::uint32_t> read_u32(std::string_view expected = "u32");
  ReadResult<double> read_f64(std::string_view expected = "f64");  // integers too
  ReadResult<bool> read_bool(std::string_view expected = "a boolean");
  ReadResult<std::string> read_string(std::string_view expected = "a string");
  // A string handed to `visit` (valid until the next read); an error that `visit` returns gets
  // the position after the string.
  template <class F>
  auto read_str(std::string_view expected, F&& visit) -> std::invoke_result_t<F, std::string_view>;
  // A string that must be one of `names`: its index, or "unknown variant `x`, expected ...".
  ReadResult<std::size_t> read_identifier(std::span<const std::string_view> names,
                                          std::string_view expected = "variant identifier");
  // An enumeration without data: the string "name", or an object {"name": null}. Anything
  // else is "expected value".
  ReadResult<std::size_t> read_unit_variant(std::span<const std::string_view> names);
  // true (and null consumed) when null comes next; false otherwise, nothing consumed.
  ReadResult<bool> read_null();
  // Any value, kept as it stands: object members in text order, repeated keys kept.
  ReadResult<Value> read_content();
  // Any value, objects with sorted, unique keys (the last of a repeated key wins).
  ReadResult<Value> read_value();
  // Any well-formed value, thrown away.
  ReadStatus skip();

  template <class V>
  auto read_struct(std::string_view expected, V&& visitor)
      -> decltype(visitor.visit_map(std::declval<MapAccess&>()));
  template <class F>
  auto read_seq(std::string_view expected, F&& visit) -> std::invoke_result_t<F, SeqAccess&>;
  template <class F>
  auto read_map(std::string_view expected, F&& visit) -> std::invoke_result_t<F, MapAccess&>;

  // After the document: only white space may follow, else "trailing characters".
  ReadStatus end();

  // The position after the last byte taken, and the position of the next byte.
  Position position() const { return position_of(index_); }
  Position peek_position() const {
    return position_of(index_ + 1 < text_.size() ? index_ + 1 : text_.size());
  }

  // Puts the current position on an error that has none.
  template <class R>
  R fix(R&& r) {
    if (!r) r.error().fix_position(position());
    return std::forward<R>(r);
  }

 private:
  friend class MapAccess;
  friend class SeqAccess;

  struct Number {
    enum class Kind { Unsigned, Signed, Float } kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0.0;
  };

  Position position_of(std::size_t index) const;
  int peek() const { return index_ < text_.size() ? static_cast<unsigned char>(text_[index_]) : -1; }
  // Skips white space; the next byte, or -1 at the end.
  int skip_white_space();
  ReadError error(Syntax s) const { return ReadError(std::string(syntax_text(s)), position()); }
  ReadError peek_error(Syntax s) const { return ReadError(std::string(syntax_text(s)), peek_position()); }
  // Describes the value that stands where `expected` was due (consuming a scalar), as an
  // invalid-type error; or the syntax error met on the way.
  ReadError peek_invalid_type(std::string_view expected);
  ReadStatus enter_level();
  void leave_level() { ++remaining_depth_; }
  ReadStatus end_map();
  ReadStatus end_seq();
  ReadStatus parse_object_colon();
  ReadStatus parse_ident(std::string_view rest);
  // Parses a number whose first byte (a digit, or after an eaten '-') is next.
  ReadResult<Number> parse_number(bool positive);
  ReadStatus skip_number();
  // Parses a string whose opening quote was eaten; the view lives until the next read.
  ReadResult<std::string_view> parse_str();
  ReadStatus skip_str();
  ReadStatus parse_escape(std::string& out);
  ReadResult<std::uint16_t> decode_hex_escape();
  ReadResult<Value> read_any_value(bool sorted);
  ReadResult<Number> read_number_token(std::string_view expected);

  std::string_view text_;
  std::size_t index_ = 0;
  int remaining_depth_ = 128;
  Options options_;
  std::string scratch_;
};

// The members of an object being read. next_key() gives each key (escapes decoded; the view
// lives until the value is read) or nullopt at the closing brace; then exactly one of
// next_value() or skip_value() takes its value.
class TextReader::MapAccess {
 public:
  explicit MapAccess(TextReader& r) : r_(r) {}
  ReadResult<std::optional<std::string_view>> next_key();
  template <class F>
  auto next_value(F&& read) -> std::invoke_result_t<F, TextReader&> {
    if (auto colon = r_.parse_object_colon(); !colon) return fail(std::move(colon.error()));
    return read(r_);
  }
  ReadStatus skip_value() {
    if (auto colon = r_.parse_object_colon(); !colon) return colon;
    return r_.skip();
  }

 private:
  TextReader& r_;
  bool first_ = true;
};

// The elements of an array being read: next_element(read) reads one with read(TextReader&), or
// gives nullopt at the closing bracket.
class TextReader::SeqAccess {
 public:
  explicit SeqAccess(TextReader& r) : r_(r) {}
  template <class F>
  auto next_element(F&& read)
      -> ReadResult<std::optional<typename std::invoke_result_t<F, TextReader&>::value_type>> {
    auto more = advance();
    if (!more) return fail(std::move(more.error()));
    if (!*more) return std::nullopt;
    auto v = read(r_);
    if (!v) return fail(std::move(v.error()));
    return std::optional(std::move(*v));
  }
  // Moves to the next element: true when one follows, false at the closing bracket.
  ReadResult<bool> advance();

 private:
  TextReader& r_;
  bool first_ = true;
};

template <class F>
auto TextReader::read_str(std::string_view expected, F&& visit) -> std::invoke_result_t<F, std::string_view> {
  using R = std::invoke_result_t<F, std::string_view>;
  int c = skip_white_space();
  if (c < 0) return fail(peek_error(Syntax::EofWhileParsingValue));
  R result = [&]() -> R {
    if (c != '"') return fail(peek_invalid_type(expected));
    ++index_;
    auto s = parse_str();
    if (!s) return fail(std::move(s.error()));
    return visit(*s);
  }();
  return fix(std::move(result));
}

template <class V>
auto TextReader::read_struct(std::string_view expected, V&& visitor)
    -> decltype(visitor.visit_map(std::declval<MapAccess&>())) {
  using R = decltype(visitor.visit_map(std::declval<MapAccess&>()));
  int c = skip_white_space();
  if (c < 0) return fail(peek_error(Syntax::EofWhileParsingValue));
  R result = [&]() -> R {
    if (c == '{') {
      if (auto e = enter_level(); !e) return fail(std::move(e.error()));
      ++index_;
      MapAccess access(*this);
      R ret = visitor.visit_map(access);
      leave_level();
      ReadStatus closed = end_map();
      if (ret && !closed) return fail(std::move(closed.error()));
      return ret;
    }
    if (c == '[') {
      if (auto e = enter_level(); !e) return fail(std::move(e.error()));
      ++index_;
      SeqAccess access(*this);
      R ret = visitor.visit_seq(access);
      leave_level();
      ReadStatus closed = end_seq();
      if (ret && !closed) return fail(std::move(closed.error()));
      return ret;
    }
    return fail(peek_invalid_type(expected));
  }();
  return fix(std::move(result));
}

template <class F>
auto TextReader::read_seq(std::string_view expected, F&& visit) -> std::invoke_result_t<F, SeqAccess&> {
  using R = std::invoke_result_t<F, SeqAccess&>;
  int c = skip_white_space();
  if (c < 0) return fail(peek_error(Syntax::EofWhileParsingValue));
  R result = [&]() -> R {
    if (c != '[') return fail(peek_invalid_type(expected));
    if (auto e = enter_level(); !e) return fail(std::move(e.error()));
    ++index_;
    SeqAccess access(*this);
    R ret = visit(access);
    leave_level();
    ReadStatus closed = end_seq();
    if (ret && !closed) return fail(std::move(closed.error()));
    return ret;
  }();
  return fix(std::move(result));
}

template <class F>
auto TextReader::read_map(std::string_view expected, F&& visit) -> std::invoke_result_t<F, MapAccess&> {
  using R = std::invoke_result_t<F, MapAccess&>;
  int c = skip_white_space();
  if (c < 0) return fail(peek_error(Syntax::EofWhileParsingValue));
  R result = [&]() -> R {
    if (c != '{') return fail(peek_invalid_type(expected));
    if (auto e = enter_level(); !e) return fail(std::move(e.error()));
    ++index_;
    MapAccess access(*this);
    R ret = visit(access);
    leave_level();
    ReadStatus closed = end_map();
    if (ret && !closed) return fail(std::move(closed.error()));
    return ret;
  }();
  return fix(std::move(result));
}

}  // namespace velto_json
