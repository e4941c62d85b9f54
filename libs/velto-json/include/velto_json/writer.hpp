#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velto_json/value.hpp"

namespace velto_json {

// Appends JSON text to `out`. The quotation mark and the reverse solidus are escaped with a
// reverse solidus; \b \f \n \r \t stand for their characters; every other character below
// U+0020 is \u00 and two lower-case hexadecimal digits; everything else is written unchanged.
void write_string(std::string& out, std::string_view text);
// format_f64's form; not-a-number and infinities are written as null.
void write_f64(std::string& out, double x);
void write_i64(std::string& out, std::int64_t n);
void write_u64(std::string& out, std::uint64_t n);
void write_value(std::string& out, const Value& v);
std::string to_string(const Value& v);

// Compact JSON (no white space), written straight into a string: commas and colons are put in
// by the writer.
//   Writer w(out);
//   w.begin_object().key("a").integer(1).key("b").begin_array().string("x").end_array().end_object();
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);

  Writer& null();
  Writer& boolean(bool b);
  Writer& integer(std::int64_t n);
  Writer& unsigned_integer(std::uint64_t n);
  Writer& number(double x);
  Writer& string(std::string_view s);
  // An absent text is written as null.
  Writer& string_or_null(const std::optional<std::string>& s);
  Writer& value(const Value& v);
  // A value already in JSON form.
  Writer& raw(std::string_view json);

  std::string& out() { return out_; }

 private:
  void before_value();

  std::string& out_;
  std::vector<bool> has_items_;  // per open container
  bool after_key_ = false;
};

}  // namespace velto_json
