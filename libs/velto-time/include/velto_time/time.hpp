#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velto_time {

// A UTC instant with nanosecond precision over the whole proleptic Gregorian range that the
// readers accept (years -262144 to 262143), which int64 nanoseconds cannot hold.
struct Instant {
  std::int64_t secs = 0;    // seconds since 1970-01-01T00:00:00Z
  std::uint32_t nanos = 0;  // 0 to 999,999,999

  friend auto operator<=>(const Instant&, const Instant&) = default;

  static Instant now();
  static Instant from_sys(std::chrono::system_clock::time_point tp);
  static Instant from_unix_millis(std::int64_t ms);
  static Instant from_unix_nanos(std::int64_t ns);
  std::chrono::system_clock::time_point to_sys() const;
  // Saturating, for instants outside +-292 years of 1970.
  std::int64_t unix_nanos() const;
  std::int64_t unix_millis() const;  // rounded toward negative infinity

  Instant plus(std::chrono::nanoseconds d) const;
  Instant minus(std::chrono::nanoseconds d) const { return plus(-d); }
};

// b - a, saturating at the int64 range.
std::chrono::nanoseconds difference(const Instant& a, const Instant& b);

struct CivilTime {
  std::int64_t year = 1970;
  unsigned month = 1;  // 1-12
  unsigned day = 1;    // 1-31
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
  std::uint32_t nanos = 0;
};

CivilTime to_civil(const Instant& t);  // in UTC
// Seconds since the epoch of a civil UTC time; fields are not range-checked.
std::int64_t civil_to_unix(std::int64_t year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                           unsigned second);
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
bool is_valid_date(std::int64_t year, unsigned month, unsigned day);
// Whether the UTC year of `t` is 0000 to 9999: the instants whose RFC 3339 text has four year
// digits, the only ones whose text order is their time order and that the strict reader reads.
bool has_four_digit_year(const Instant& t);

// "2025-03-05T14:07:09+00:00", with a fraction only when the nanoseconds are not zero: 3, 6 or 9
// digits, the shortest that is exact. Text order equals time order for years 0 to 9999.
std::string to_rfc3339(const Instant& t);
// The same with "Z" for the offset: "2025-03-05T14:07:09.5Z" is written "2025-03-05T14:07:09.500Z".
std::string to_rfc3339_z(const Instant& t);

// strftime-like UTC formatting: %Y %m %d %H %M %S %% and the fractions %.3f %.6f %.9f (with the
// dot); other characters are copied.
std::string format_utc(const Instant& t, std::string_view format);

enum class ParseErrorKind {
  OutOfRange,  // "input is out of range"
  Impossible,  // "no possible date and time matching input"
  NotEnough,   // "input is not enough for unique date and time"
  Invalid,     // "input contains invalid characters"
  TooShort,    // "premature end of input"
  TooLong,     // "trailing input"
};

struct ParseError {
  ParseErrorKind kind;
  std::string_view message() const;
  friend bool operator==(const ParseError&, const ParseError&) = default;
};

struct ParsedDateTime {
  Instant utc;
  std::int32_t offset_secs = 0;  // the offset the text was written with
};

// Strict RFC 3339: "YYYY-MM-DD", "T"/"t"/" ", "hh:mm:ss", an optional fraction (digits past the
// ninth ignored), then "Z"/"z" or "+hh:mm"/"-hh:mm" (at most 23:59); nothing may follow.
std::expected<ParsedDateTime, ParseError> parse_rfc3339(std::string_view text);

// The relaxed form: numbers need not be zero-padded, blanks may stand between the parts and
// before the offset, the offset may be "UTC" in any case and its colon may be left out, any
// offset under a day is accepted, and trailing blanks are allowed.
std::expected<ParsedDateTime, ParseError> parse_rfc3339_relaxed(std::string_view text);

// The relaxed reader for instants from outside that are kept and read back (posted fills and
// positions, the platform's records): one whose UTC year is not 0000 to 9999 is "input is out of
// range", as "0000-01-01T00:00:00+00:01" is.
std::expected<ParsedDateTime, ParseError> parse_rfc3339_storable(std::string_view text);

}  // namespace velto_time
