#include "commands/day.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>

#include "velto_time/time.hpp"

namespace app::commands {

std::expected<velto_time::CivilDate, std::string_view> parse_day(std::string_view text) {
  using velto_time::ParseError;
  using velto_time::ParseErrorKind;
  const auto error = [](ParseErrorKind k) { return std::unexpected(ParseError{k}.message()); };
  std::size_t at = 0;
  const auto number = [&](std::size_t max_digits, std::int64_t& out) -> std::optional<ParseErrorKind> {
    if (at >= text.size()) return ParseErrorKind::TooShort;
    std::size_t digits = 0;
    out = 0;
    while (at < text.size() && digits < max_digits && text[at] >= '0' && text[at] <= '9') {
      out = out * 10 + (text[at++] - '0');
      ++digits;
    }
    if (digits == 0) return ParseErrorKind::Invalid;
    return std::nullopt;
  };
  const auto dash = [&]() -> std::optional<ParseErrorKind> {
    if (at >= text.size()) return ParseErrorKind::TooShort;
    if (text[at] != '-') return ParseErrorKind::Invalid;
    ++at;
    return std::nullopt;
  };
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  std::int64_t year = 0, month = 0, day = 0;
  if (auto e = number(9, year)) return error(*e);
  if (auto e = dash()) return error(*e);
  if (auto e = number(2, month)) return error(*e);
  if (month < 1 || month > 12) return error(ParseErrorKind::OutOfRange);
  if (auto e = dash()) return error(*e);
  if (auto e = number(2, day)) return error(*e);
  if (day < 1 || day > 31) return error(ParseErrorKind::OutOfRange);
  if (at != text.size()) return error(ParseErrorKind::TooLong);
  if (negative) year = -year;
  if (!velto_time::is_valid_date(year, static_cast<unsigned>(month), static_cast<unsigned>(day)))
    return error(ParseErrorKind::OutOfRange);
  return velto_time::CivilDate{year, static_cast<unsigned>(month), static_cast<unsigned>(day)};
}

std::string day_text(const velto_time::CivilDate& day) {
  return fmt::format("{:04}-{:02}-{:02}", day.year, day.month, day.day);
}

}  // namespace app::commands
