#include "velto_time/time.hpp"

#include <limits>
#include <optional>

#include <fmt/format.h>

#include "velto_base/error.hpp"
#include "velto_unicode/unicode.hpp"

namespace velto_time {
namespace {

constexpr std::int64_t kNanosPerSec = 1'000'000'000;
constexpr std::int64_t kMinYear = -262144;
constexpr std::int64_t kMaxYear = 262143;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

// ---- the parser's state: fields as they are met, each range-checked when set ----

using Err = std::unexpected<ParseError>;
constexpr ParseError kOutOfRange{ParseErrorKind::OutOfRange};
constexpr ParseError kInvalid{ParseErrorKind::Invalid};
constexpr ParseError kTooShort{ParseErrorKind::TooShort};
constexpr ParseError kTooLong{ParseErrorKind::TooLong};
constexpr ParseError kNotEnough{ParseErrorKind::NotEnough};

using Step = std::expected<void, ParseError>;

struct Fields {
  std::optional<std::int64_t> year;
  std::optional<unsigned> month, day, hour, minute, second;
  std::optional<std::uint32_t> nanos;
  std::optional<std::int32_t> offset;

  Step set_year(std::int64_t v) {
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
      return Err(kOutOfRange);
    year = v;
    return {};
  }
  static Step set_in(std::optional<unsigned>& slot, std::int64_t v, std::int64_t lo, std::int64_t hi) {
    if (v < lo || v > hi) return Err(kOutOfRange);
    slot = static_cast<unsigned>(v);
    return {};
  }
  Step set_nanos(std::int64_t v) {
    if (v < 0 || v > 999'999'999) return Err(kOutOfRange);
    nanos = static_cast<std::uint32_t>(v);
    return {};
  }
  Step set_offset(std::int64_t v) {
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
      return Err(kOutOfRange);
    offset = static_cast<std::int32_t>(v);
    return {};
  }

  std::expected<ParsedDateTime, ParseError> to_datetime() const {
    if (!offset) return Err(kNotEnough);
    if (!year || !month || !day) return Err(kNotEnough);
    if (*year < kMinYear || *year > kMaxYear || !is_valid_date(*year, *month, *day)) return Err(kOutOfRange);
    if (!hour || !minute) return Err(kNotEnough);
    unsigned sec = second.value_or(0);
    std::int64_t nano = nanos.value_or(0);
    if (sec == 60) {  // a leap second reads as the last second plus a carry
      sec = 59;
      nano += kNanosPerSec;
    }
    std::int64_t local = days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + sec;
    std::int64_t utc = local - *offset + nano / kNanosPerSec;
    nano %= kNanosPerSec;
    constexpr std::int64_t kMinSecs = -8334601228800;  // -262143-01-01T00:00:00Z
    constexpr std::int64_t kMaxSecs = 8210266876799;   // +262142-12-31T23:59:59Z
    // Checked with the leap second's carry: an instant read is one that can be written and read
    // back, so 23:59:60 of the last day is past the range.
    if (utc < kMinSecs || utc > kMaxSecs) return Err(kOutOfRange);
    if (*offset <= -86400 || *offset >= 86400) return Err(kOutOfRange);
    return ParsedDateTime{Instant{utc, static_cast<std::uint32_t>(nano)}, *offset};
  }
};

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Reads min to max ASCII digits.
std::expected<std::int64_t, ParseError> number(std::string_view& s, std::size_t min, std::size_t max) {
  if (s.size() < min) return Err(kTooShort);
  std::int64_t n = 0;
  std::size_t i = 0;
  for (; i < s.size() && i < max; ++i) {
    char c = s[i];
    if (!is_digit(c)) {
      if (i < min) return Err(kInvalid);
      break;
    }
    if (n > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) return Err(kOutOfRange);
    n = n * 10 + (c - '0');
  }
  s.remove_prefix(i);
  return n;
}

Step literal(std::string_view& s, char c) {
  if (s.empty()) return Err(kTooShort);
  if (s.front() != c) return Err(kInvalid);
  s.remove_prefix(1);
  return {};
}

std::expected<std::int64_t, ParseError> nanosecond(std::string_view& s) {
  std::size_t before = s.size();
  auto v = number(s, 1, 9);
  if (!v) return Err(v.error());
  static constexpr std::int64_t kScale[10] = {0,      100'000'000, 10'000'000, 1'000'000, 100'000,
                                              10'000, 1'000,       100,        10,        1};
  std::int64_t value = *v * kScale[before - s.size()];
  while (!s.empty() && is_digit(s.front()))
    s.remove_prefix(1);  // digits past the ninth
  return value;
}

void trim_blanks(std::string_view& s) {
  s = velto_unicode::trim_start(s);
}

// "+hh:mm", "-hh:mm", "−hh:mm" (U+2212), or "Z"/"z"; `relaxed` lets blanks and colons stand
// between hours and minutes, or nothing at all.
std::expected<std::int32_t, ParseError> timezone_offset(std::string_view& s, bool relaxed) {
  if (!s.empty() && (s.front() == 'Z' || s.front() == 'z')) {
    s.remove_prefix(1);
    return 0;
  }
  bool negative = false;
  if (s.empty()) return Err(kTooShort);
  if (s.front() == '+') {
    s.remove_prefix(1);
  } else if (s.front() == '-') {
    negative = true;
    s.remove_prefix(1);
  } else if (s.substr(0, 3) == "\xE2\x88\x92") {
    negative = true;
    s.remove_prefix(3);
  } else {
    return Err(kInvalid);
  }
  if (s.size() < 2) return Err(kTooShort);
  if (!is_digit(s[0]) || !is_digit(s[1])) return Err(kInvalid);
  int hours = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  if (relaxed) {
    while (true) {
      if (!s.empty() && s.front() == ':') {
        s.remove_prefix(1);
        continue;
      }
      auto cp = velto_unicode::decode_at(s, 0);
      if (cp && velto_unicode::is_white_space(cp->value)) {
        s.remove_prefix(cp->length);
        continue;
      }
      break;
    }
  } else {
    auto colon = literal(s, ':');
    if (!colon) return Err(colon.error());
  }
  if (s.size() < 2) return Err(kTooShort);
  int minutes = 0;
  if (s[0] >= '0' && s[0] <= '5' && is_digit(s[1])) {
    minutes = (s[0] - '0') * 10 + (s[1] - '0');
  } else if (s[0] >= '6' && s[0] <= '9' && is_digit(s[1])) {
    return Err(kOutOfRange);
  } else {
    return Err(kInvalid);
  }
  s.remove_prefix(2);
  std::int32_t secs = hours * 3600 + minutes * 60;
  return negative ? -secs : secs;
}

#define TIME_TRY(expr)                         \
  ({                                           \
    auto&& r_ = (expr);                        \
    if (!r_) return Err(r_.error());           \
    ::velto_base::detail::take(std::move(r_)); \
  })

Step date_time_separator(std::string_view& s) {
  if (s.empty()) return Err(kTooShort);
  char c = s.front();
  if (c != 'T' && c != 't' && c != ' ') return Err(kInvalid);
  s.remove_prefix(1);
  return {};
}

}  // namespace

// ---- Instant ----

Instant Instant::now() {
  return from_sys(std::chrono::system_clock::now());
}

Instant Instant::from_sys(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return from_unix_nanos(ns);
}

Instant Instant::from_unix_nanos(std::int64_t ns) {
  std::int64_t secs = floor_div(ns, kNanosPerSec);
  return Instant{secs, static_cast<std::uint32_t>(ns - secs * kNanosPerSec)};
}

Instant Instant::from_unix_millis(std::int64_t ms) {
  std::int64_t secs = floor_div(ms, 1000);
  return Instant{secs, static_cast<std::uint32_t>((ms - secs * 1000) * 1'000'000)};
}

std::int64_t Instant::unix_nanos() const {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  if (secs > kMax / kNanosPerSec - 1) return kMax;
  if (secs < kMin / kNanosPerSec + 1) return kMin;
  return secs * kNanosPerSec + nanos;
}

std::int64_t Instant::unix_millis() const {
  return secs * 1000 + nanos / 1'000'000;
}

std::chrono::system_clock::time_point Instant::to_sys() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(unix_nanos())));
}

Instant Instant::plus(std::chrono::nanoseconds d) const {
  std::int64_t total_nanos = static_cast<std::int64_t>(nanos) + d.count() % kNanosPerSec;
  std::int64_t s = secs + d.count() / kNanosPerSec + floor_div(total_nanos, kNanosPerSec);
  total_nanos -= floor_div(total_nanos, kNanosPerSec) * kNanosPerSec;
  return Instant{s, static_cast<std::uint32_t>(total_nanos)};
}

std::chrono::nanoseconds difference(const Instant& a, const Instant& b) {
  __int128 d =
      (static_cast<__int128>(b.secs) - a.secs) * kNanosPerSec + (static_cast<__int128>(b.nanos) - a.nanos);
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  if (d > kMax) return std::chrono::nanoseconds(kMax);
  if (d < kMin) return std::chrono::nanoseconds(kMin);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(d));
}

// ---- civil time ----

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = floor_div(y, 400);
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool is_valid_date(std::int64_t y, unsigned m, unsigned d) {
  if (m < 1 || m > 12 || d < 1) return false;
  static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  unsigned max = kDays[m - 1] + (m == 2 && leap ? 1 : 0);
  return d <= max;
}

bool has_four_digit_year(const Instant& t) {
  constexpr std::int64_t kFirst = -62167219200;  // 0000-01-01T00:00:00Z
  constexpr std::int64_t kLast = 253402300799;   // 9999-12-31T23:59:59Z
  return t.secs >= kFirst && t.secs <= kLast;
}

std::int64_t civil_to_unix(std::int64_t year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                           unsigned second) {
  return days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

CivilTime to_civil(const Instant& t) {
  std::int64_t days = floor_div(t.secs, 86400);
  auto rem = static_cast<unsigned>(t.secs - days * 86400);
  CivilTime c;
  civil_from_days(days, c.year, c.month, c.day);
  c.hour = rem / 3600;
  c.minute = rem / 60 % 60;
  c.second = rem % 60;
  c.nanos = t.nanos;
  return c;
}

// ---- formatting ----

namespace {
// `value` (0 <= value < 10^width) as exactly `width` decimal digits: every stored and logged time
// goes through here, so no formatting library per field.
void append_digits(std::string& out, std::uint64_t value, int width) {
  char buf[20];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(buf, static_cast<std::size_t>(width));
}

void append_year(std::string& out, std::int64_t year) {
  if (year >= 0 && year <= 9999) {
    append_digits(out, static_cast<std::uint64_t>(year), 4);
  } else {
    fmt::format_to(std::back_inserter(out), "{:+05}", year);
  }
}

// Any year, the string grown field by field.
std::string rfc3339_appended(const CivilTime& c, std::string_view utc_suffix) {
  std::string out;
  out.reserve(35);
  append_year(out, c.year);
  out += '-';
  append_digits(out, static_cast<std::uint64_t>(c.month), 2);
  out += '-';
  append_digits(out, static_cast<std::uint64_t>(c.day), 2);
  out += 'T';
  append_digits(out, static_cast<std::uint64_t>(c.hour), 2);
  out += ':';
  append_digits(out, static_cast<std::uint64_t>(c.minute), 2);
  out += ':';
  append_digits(out, static_cast<std::uint64_t>(c.second), 2);
  if (c.nanos != 0) {
    out += '.';
    if (c.nanos % 1'000'000 == 0) {
      append_digits(out, static_cast<std::uint64_t>(c.nanos / 1'000'000), 3);
    } else if (c.nanos % 1'000 == 0) {
      append_digits(out, static_cast<std::uint64_t>(c.nanos / 1'000), 6);
    } else {
      append_digits(out, static_cast<std::uint64_t>(c.nanos), 9);
    }
  }
  out += utc_suffix;
  return out;
}

// `value` (0 <= value < 10^width) as exactly `width` digits at `at`; where they end.
char* put_digits(char* at, std::uint64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return at + width;
}

std::string rfc3339_with(const Instant& t, std::string_view utc_suffix) {
  const CivilTime c = to_civil(t);
  if (c.year < 0 || c.year > 9999 || utc_suffix.size() > 6) return rfc3339_appended(c, utc_suffix);
  // Written into a buffer and copied once: a stored fill makes several of these, and growing a
  // string field by field cost more than the digits.
  char buf[40];
  char* p = put_digits(buf, static_cast<std::uint64_t>(c.year), 4);
  *p++ = '-';
  p = put_digits(p, static_cast<std::uint64_t>(c.month), 2);
  *p++ = '-';
  p = put_digits(p, static_cast<std::uint64_t>(c.day), 2);
  *p++ = 'T';
  p = put_digits(p, static_cast<std::uint64_t>(c.hour), 2);
  *p++ = ':';
  p = put_digits(p, static_cast<std::uint64_t>(c.minute), 2);
  *p++ = ':';
  p = put_digits(p, static_cast<std::uint64_t>(c.second), 2);
  if (c.nanos != 0) {
    *p++ = '.';
    if (c.nanos % 1'000'000 == 0) {
      p = put_digits(p, static_cast<std::uint64_t>(c.nanos / 1'000'000), 3);
    } else if (c.nanos % 1'000 == 0) {
      p = put_digits(p, static_cast<std::uint64_t>(c.nanos / 1'000), 6);
    } else {
      p = put_digits(p, static_cast<std::uint64_t>(c.nanos), 9);
    }
  }
  for (char ch : utc_suffix)
    *p++ = ch;
  return std::string(buf, p);
}

}  // namespace

std::string to_rfc3339(const Instant& t) {
  return rfc3339_with(t, "+00:00");
}

std::string to_rfc3339_z(const Instant& t) {
  return rfc3339_with(t, "Z");
}

std::string format_utc(const Instant& t, std::string_view f) {
  CivilTime c = to_civil(t);
  std::string out;
  auto it = std::back_inserter(out);
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%' || i + 1 >= f.size()) {
      out += f[i];
      continue;
    }
    char spec = f[++i];
    switch (spec) {
      case 'Y':
        append_year(out, c.year);
        break;
      case 'm':
        fmt::format_to(it, "{:02}", c.month);
        break;
      case 'd':
        fmt::format_to(it, "{:02}", c.day);
        break;
      case 'H':
        fmt::format_to(it, "{:02}", c.hour);
        break;
      case 'M':
        fmt::format_to(it, "{:02}", c.minute);
        break;
      case 'S':
        fmt::format_to(it, "{:02}", c.second);
        break;
      case '%':
        out += '%';
        break;
      case '.':
        if (i + 2 < f.size() && f[i + 2] == 'f') {
          char digits = f[i + 1];
          if (digits == '3') fmt::format_to(it, ".{:03}", c.nanos / 1'000'000);
          if (digits == '6') fmt::format_to(it, ".{:06}", c.nanos / 1'000);
          if (digits == '9') fmt::format_to(it, ".{:09}", c.nanos);
          i += 2;
        } else {
          out += "%.";
        }
        break;
      default:
        out += '%';
        out += spec;
    }
  }
  return out;
}

// ---- parsing ----

std::string_view ParseError::message() const {
  switch (kind) {
    case ParseErrorKind::OutOfRange:
      return "input is out of range";
    case ParseErrorKind::Impossible:
      return "no possible date and time matching input";
    case ParseErrorKind::NotEnough:
      return "input is not enough for unique date and time";
    case ParseErrorKind::Invalid:
      return "input contains invalid characters";
    case ParseErrorKind::TooShort:
      return "premature end of input";
    case ParseErrorKind::TooLong:
      return "trailing input";
  }
  return "input contains invalid characters";
}

namespace {

// The form every stored and logged time is written in: "YYYY-MM-DDTHH:MM:SS", a fraction of one to
// nine digits or none, then "+00:00" or "Z". Read at fixed places into the fields the general
// reader would set; nullopt for any other text (an error included), which the general reader then
// takes as before. The start-up replay reads one such time per stored fill, the fill intake one
// per posted fill.
std::optional<Fields> written_form(std::string_view s) {
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  auto two = [&](std::size_t at) -> int {
    const unsigned hi = static_cast<unsigned char>(s[at]) - '0';
    const unsigned lo = static_cast<unsigned char>(s[at + 1]) - '0';
    return hi < 10 && lo < 10 ? static_cast<int>(hi * 10 + lo) : -1;
  };
  const int century = two(0), year = two(2), month = two(5), day = two(8);
  const int hour = two(11), minute = two(14), second = two(17);
  if (century < 0 || year < 0 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 ||
      minute < 0 || minute > 59 || second < 0 || second > 60)
    return std::nullopt;
  Fields p;
  std::size_t at = 19;
  if (s[at] == '.') {
    const std::size_t first = ++at;
    std::uint32_t digits = 0;
    while (at < s.size() && at - first < 9 && is_digit(s[at]))
      digits = digits * 10 + static_cast<std::uint32_t>(s[at++] - '0');
    if (at == first || (at < s.size() && is_digit(s[at]))) return std::nullopt;
    static constexpr std::uint32_t kScale[10] = {0,      100'000'000, 10'000'000, 1'000'000, 100'000,
                                                 10'000, 1'000,       100,        10,        1};
    p.nanos = digits * kScale[at - first];
  }
  if (const std::string_view zone = s.substr(at); zone != "Z" && zone != "+00:00") return std::nullopt;
  p.year = century * 100 + year;
  p.month = static_cast<unsigned>(month);
  p.day = static_cast<unsigned>(day);
  p.hour = static_cast<unsigned>(hour);
  p.minute = static_cast<unsigned>(minute);
  p.second = static_cast<unsigned>(second);
  p.offset = 0;
  return p;
}

}  // namespace

std::expected<ParsedDateTime, ParseError> parse_rfc3339(std::string_view s) {
  if (std::optional<Fields> written = written_form(s)) return written->to_datetime();
  Fields p;
  TIME_TRY(p.set_year(TIME_TRY(number(s, 4, 4))));
  TIME_TRY(literal(s, '-'));
  TIME_TRY(Fields::set_in(p.month, TIME_TRY(number(s, 2, 2)), 1, 12));
  TIME_TRY(literal(s, '-'));
  TIME_TRY(Fields::set_in(p.day, TIME_TRY(number(s, 2, 2)), 1, 31));
  TIME_TRY(date_time_separator(s));
  TIME_TRY(Fields::set_in(p.hour, TIME_TRY(number(s, 2, 2)), 0, 23));
  TIME_TRY(literal(s, ':'));
  TIME_TRY(Fields::set_in(p.minute, TIME_TRY(number(s, 2, 2)), 0, 59));
  TIME_TRY(literal(s, ':'));
  TIME_TRY(Fields::set_in(p.second, TIME_TRY(number(s, 2, 2)), 0, 60));
  if (!s.empty() && s.front() == '.') {
    s.remove_prefix(1);
    TIME_TRY(p.set_nanos(TIME_TRY(nanosecond(s))));
  }
  std::int32_t offset = TIME_TRY(timezone_offset(s, false));
  constexpr std::int32_t kMaxOffset = (23 * 60 + 59) * 60;
  if (offset < -kMaxOffset || offset > kMaxOffset) return Err(kOutOfRange);
  TIME_TRY(p.set_offset(offset));
  if (!s.empty()) return Err(kTooLong);
  return p.to_datetime();
}

std::expected<ParsedDateTime, ParseError> parse_rfc3339_relaxed(std::string_view s) {
  // The written form reads the same either way; senders mostly send it.
  if (std::optional<Fields> written = written_form(s)) return written->to_datetime();
  Fields p;
  // Date: year (a sign allows any number of digits), "-", month, "-", day; blanks may precede each.
  trim_blanks(s);
  std::int64_t year = 0;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    bool negative = s.front() == '-';
    s.remove_prefix(1);
    std::int64_t v = TIME_TRY(number(s, 1, std::numeric_limits<std::size_t>::max()));
    year = negative ? -v : v;
  } else {
    year = TIME_TRY(number(s, 1, 4));
  }
  TIME_TRY(p.set_year(year));
  trim_blanks(s);
  TIME_TRY(literal(s, '-'));
  trim_blanks(s);
  TIME_TRY(Fields::set_in(p.month, TIME_TRY(number(s, 1, 2)), 1, 12));
  trim_blanks(s);
  TIME_TRY(literal(s, '-'));
  trim_blanks(s);
  TIME_TRY(Fields::set_in(p.day, TIME_TRY(number(s, 1, 2)), 1, 31));

  TIME_TRY(date_time_separator(s));

  trim_blanks(s);
  TIME_TRY(Fields::set_in(p.hour, TIME_TRY(number(s, 1, 2)), 0, 23));
  trim_blanks(s);
  TIME_TRY(literal(s, ':'));
  trim_blanks(s);
  TIME_TRY(Fields::set_in(p.minute, TIME_TRY(number(s, 1, 2)), 0, 59));
  trim_blanks(s);
  TIME_TRY(literal(s, ':'));
  trim_blanks(s);
  TIME_TRY(Fields::set_in(p.second, TIME_TRY(number(s, 1, 2)), 0, 60));
  if (!s.empty() && s.front() == '.') {
    s.remove_prefix(1);
    TIME_TRY(p.set_nanos(TIME_TRY(nanosecond(s))));
  }
  trim_blanks(s);
  std::int32_t offset = 0;
  if (s.size() >= 3 && (s[0] | 0x20) == 'u' && (s[1] | 0x20) == 't' && (s[2] | 0x20) == 'c') {
    s.remove_prefix(3);
  } else {
    offset = TIME_TRY(timezone_offset(s, true));
  }
  TIME_TRY(p.set_offset(offset));
  if (!velto_unicode::trim_start(s).empty()) return Err(kTooLong);
  return p.to_datetime();
}

std::expected<ParsedDateTime, ParseError> parse_rfc3339_storable(std::string_view s) {
  auto parsed = parse_rfc3339_relaxed(s);
  if (parsed && !has_four_digit_year(parsed->utc)) return Err(kOutOfRange);
  return parsed;
}

}  // namespace velto_time
