#include "tradovate_connector/symbol/symbol.hpp"

#include <optional>

#include "velto_unicode/unicode.hpp"

namespace tradovate_connector::symbol {

namespace {

// The month number of a month-code letter in either case.
std::optional<int> month_of(char c) {
  static constexpr std::string_view kCodes = "FGHJKMNQUVXZ";
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  std::size_t i = kCodes.find(c);
  if (c == '\0' || i == std::string_view::npos) return std::nullopt;
  return static_cast<int>(i) + 1;
}

std::optional<std::string> fit(std::string_view piece) {
  std::size_t digits = 0;
  while (digits < piece.size() && piece[piece.size() - 1 - digits] >= '0' &&
         piece[piece.size() - 1 - digits] <= '9')
    ++digits;
  // Digits, a month letter before them and at least one character of root before that.
  if (digits == 0 || piece.size() < digits + 2) return std::nullopt;
  std::size_t letter = piece.size() - digits - 1;
  auto month = month_of(piece[letter]);
  if (!month) return std::nullopt;
  std::string out(piece.substr(0, letter));
  out += ' ';
  out += static_cast<char>('0' + *month / 10);
  out += static_cast<char>('0' + *month % 10);
  out += '-';
  out += piece.substr(letter + 1);
  return out;
}

}  // namespace

std::string normalize(std::string_view name) {
  std::string_view trimmed = velto_unicode::trim(name);
  if (trimmed.empty()) return std::string(name);
  std::size_t end = trimmed.size();
  for (;;) {
    std::size_t dot = trimmed.rfind('.', end == 0 ? 0 : end - 1);
    if (end == 0) dot = std::string_view::npos;
    std::size_t begin = dot == std::string_view::npos ? 0 : dot + 1;
    if (auto out = fit(trimmed.substr(begin, end - begin))) return *out;
    if (dot == std::string_view::npos) break;
    end = dot;
  }
  return std::string(name);
}

}  // namespace tradovate_connector::symbol
