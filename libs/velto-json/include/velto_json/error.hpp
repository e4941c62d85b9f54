#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "velto_base/error.hpp"

namespace velto_json {

// Where a reader of JSON text stopped: lines count from 1, columns count bytes from the start of
// the line (the byte just read, or the one looked at, is column 1 when it opens the line).
struct Position {
  std::size_t line = 0;
  std::size_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

// A reading error. The message is the reader's text ("invalid type: null, expected a string");
// errors of a read from text also carry the position, which text() appends as
// " at line {line} column {column}". Errors from an already parsed value have none.
class ReadError {
 public:
  explicit ReadError(std::string message) : message_(std::move(message)) {}
  ReadError(std::string message, Position at) : message_(std::move(message)), position_(at) {}

  const std::string& message() const { return message_; }
  const std::optional<Position>& position() const { return position_; }
  std::string text() const;
  velto_base::Error to_error() const { return velto_base::Error(text()); }

  // Gives the error a position unless it already has one (the innermost reader that knows
  // where it stands wins).
  ReadError& fix_position(Position at) & {
    if (!position_) position_ = at;
    return *this;
  }

  friend bool operator==(const ReadError&, const ReadError&) = default;

 private:
  std::string message_;
  std::optional<Position> position_;
};

template <class T>
using ReadResult = std::expected<T, ReadError>;
using ReadStatus = std::expected<void, ReadError>;

inline std::unexpected<ReadError> fail(ReadError e) {
  return std::unexpected<ReadError>(std::move(e));
}

// Syntax errors of JSON text.
enum class Syntax {
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacterWhileParsingString,
  KeyMustBeAString,
  LoneLeadingSurrogateInHexEscape,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
};
std::string_view syntax_text(Syntax s);  // "EOF while parsing a value", "trailing characters", ...

// The descriptions of the JSON met, as the error texts name it.
namespace found {
inline std::string null() {
  return "null";
}
inline std::string boolean(bool b) {
  return b ? "boolean `true`" : "boolean `false`";
}
std::string integer(std::uint64_t n);       // integer `5`
std::string integer(std::int64_t n);        // integer `-5`
std::string floating(double x);             // floating point `5.0` (format_f64_plain)
std::string string(std::string_view text);  // string "x", with escapes
inline std::string sequence() {
  return "sequence";
}  // an array
inline std::string map() {
  return "map";
}  // an object
}  // namespace found

// The shortest text that reads back as `x`, always with a decimal point or an exponent: "30.0",
// "-0.0", "0.001", "1e16", "1.5e-7". Not-a-number and infinities give "NaN", "inf", "-inf".
std::string format_f64(double x);
// The same text written into `buf`, which must hold kMaxF64Chars; returns its length. Nothing
// is allocated, so writers can call it per number.
inline constexpr std::size_t kMaxF64Chars = 32;
std::size_t format_f64_to(char* buf, double x);

// The form error texts show a number in: the same shortest digits laid out in full, never with
// an exponent and always with a decimal point: "30.0", "-0.0", "10000000000000000.0" (1e16),
// "0.00000015" (1.5e-7). Not-a-number and infinities give "NaN", "inf", "-inf".
std::string format_f64_plain(double x);

// `a`; `a` or `b`; one of `a`, `b`, `c`.
std::string names_list(std::span<const std::string_view> names);

// The reading errors whose beginnings the rest of Velto relies on.
ReadError invalid_type(std::string_view found,
                       std::string_view expected);  // invalid type: {found}, expected {e}
ReadError invalid_value(std::string_view found,
                        std::string_view expected);                  // invalid value: {found}, expected {e}
ReadError invalid_length(std::size_t n, std::string_view expected);  // invalid length {n}, expected {e}
ReadError unknown_variant(std::string_view text, std::span<const std::string_view> names);
ReadError missing_field(std::string_view key);    // missing field `key`
ReadError duplicate_field(std::string_view key);  // duplicate field `key`
ReadError custom(std::string message);

// The text a command mechanism answers when an argument cannot be read:
// "invalid args `{arg}` for command `{command}`: {error}".
std::string invalid_args_text(std::string_view arg, std::string_view command, const ReadError& error);

}  // namespace velto_json
