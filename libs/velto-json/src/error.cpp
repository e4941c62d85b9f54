#include "velto_json/error.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/format.h>

namespace velto_json {

std::string ReadError::text() const {
  if (!position_) return message_;
  return fmt::format("{} at line {} column {}", message_, position_->line, position_->column);
}

std::string_view syntax_text(Syntax s) {
  switch (s) {
    case Syntax::EofWhileParsingList:
      return "EOF while parsing a list";
    case Syntax::EofWhileParsingObject:
      return "EOF while parsing an object";
    case Syntax::EofWhileParsingString:
      return "EOF while parsing a string";
    case Syntax::EofWhileParsingValue:
      return "EOF while parsing a value";
    case Syntax::ExpectedColon:
      return "expected `:`";
    case Syntax::ExpectedListCommaOrEnd:
      return "expected `,` or `]`";
    case Syntax::ExpectedObjectCommaOrEnd:
      return "expected `,` or `}`";
    case Syntax::ExpectedSomeIdent:
      return "expected ident";
    case Syntax::ExpectedSomeValue:
      return "expected value";
    case Syntax::InvalidEscape:
      return "invalid escape";
    case Syntax::InvalidNumber:
      return "invalid number";
    case Syntax::NumberOutOfRange:
      return "number out of range";
    case Syntax::InvalidUnicodeCodePoint:
      return "invalid unicode code point";
    case Syntax::ControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Syntax::KeyMustBeAString:
      return "key must be a string";
    case Syntax::LoneLeadingSurrogateInHexEscape:
      return "lone leading surrogate in hex escape";
    case Syntax::TrailingComma:
      return "trailing comma";
    case Syntax::TrailingCharacters:
      return "trailing characters";
    case Syntax::UnexpectedEndOfHexEscape:
      return "unexpected end of hex escape";
    case Syntax::RecursionLimitExceeded:
      return "recursion limit exceeded";
  }
  return "invalid JSON";
}

namespace {

// Decodes one code point of (assumed) UTF-8; a stray byte stands for itself.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return b;
  }
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

// Characters that a debug quotation shows as an escape: controls, combining marks that would
// fuse with the quote, and invisible format characters.
bool shown_escaped(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || (c >= 0x300 && c <= 0x36F) || c == 0x61C ||
         c == 0x180E || (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) ||
         (c >= 0xE000 && c <= 0xF8FF) || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF;
}

}  // namespace

namespace found {

std::string integer(std::uint64_t n) {
  return fmt::format("integer `{}`", n);
}
std::string integer(std::int64_t n) {
  return fmt::format("integer `{}`", n);
}
std::string floating(double x) {
  return fmt::format("floating point `{}`", format_f64_plain(x));
}

std::string string(std::string_view text) {
  std::string out = "string \"";
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    char32_t c = next_code_point(text, i);
    switch (c) {
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\0':
        out += "\\0";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        if (shown_escaped(c))
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        else
          out.append(text.substr(start, i - start));
    }
  }
  out += '"';
  return out;
}

}  // namespace found

namespace {

// The shortest digits that read back as |x| (x finite and not 0), and kk with
// 10^(kk-1) <= |x| < 10^kk.
struct ShortestDigits {
  std::string digits;
  int kk = 0;
};

std::size_t put_at(char* p, std::string_view t) {
  std::memcpy(p, t.data(), t.size());
  return t.size();
}

ShortestDigits shortest_digits(double x) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  auto e = sci.find('e');
  ShortestDigits out;
  for (char c : sci.substr(0, e))
    if (c != '.') out.digits += c;
  out.kk = std::atoi(std::string(sci.substr(e + 1)).c_str()) + 1;
  return out;
}

}  // namespace

std::string format_f64_plain(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  std::string out;
  if (std::signbit(x)) out += '-';
  if (x == 0) return out + "0.0";
  auto [digits, kk] = shortest_digits(x);
  const int length = static_cast<int>(digits.size());
  if (kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (kk >= length) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  }
  return out;
}

std::size_t format_f64_to(char* buf, double x) {
  if (std::isnan(x)) return put_at(buf, "NaN");
  if (std::isinf(x)) return put_at(buf, x < 0 ? "-inf" : "inf");
  char* p = buf;
  if (std::signbit(x)) *p++ = '-';
  if (x == 0) return static_cast<std::size_t>(p - buf) + put_at(p, "0.0");
  // Shortest round-trip digits, then laid out: plain up to 16 integer digits, "0.000ddd" down
  // to four leading zeros, otherwise d.ddde±x.
  char sci[32];
  auto r = std::to_chars(sci, sci + sizeof sci, std::fabs(x), std::chars_format::scientific);
  char* e = std::find(sci, r.ptr, 'e');
  char digits[20];
  int length = 0;
  for (char* c = sci; c < e; ++c)
    if (*c != '.') digits[length++] = *c;
  const char* exp_begin = e + 1;
  if (*exp_begin == '+') ++exp_begin;
  int exp10 = 0;
  std::from_chars(exp_begin, r.ptr, exp10);
  const int kk = exp10 + 1;
  const int k = kk - length;
  auto copy = [&](const char* from, int n) {
    std::memcpy(p, from, static_cast<std::size_t>(n));
    p += n;
  };
  if (k >= 0 && kk <= 16) {
    copy(digits, length);
    std::memset(p, '0', static_cast<std::size_t>(k));
    p += k;
    copy(".0", 2);
  } else if (kk > 0 && kk <= 16) {
    copy(digits, kk);
    *p++ = '.';
    copy(digits + kk, length - kk);
  } else if (kk > -5 && kk <= 0) {
    copy("0.", 2);
    std::memset(p, '0', static_cast<std::size_t>(-kk));
    p += -kk;
    copy(digits, length);
  } else {
    *p++ = digits[0];
    if (length > 1) {
      *p++ = '.';
      copy(digits + 1, length - 1);
    }
    *p++ = 'e';
    p = std::to_chars(p, buf + kMaxF64Chars, exp10).ptr;
  }
  return static_cast<std::size_t>(p - buf);
}

std::string format_f64(double x) {
  char buf[kMaxF64Chars];
  return std::string(buf, format_f64_to(buf, x));
}

std::string names_list(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

ReadError invalid_type(std::string_view found, std::string_view expected) {
  return ReadError(fmt::format("invalid type: {}, expected {}", found, expected));
}
ReadError invalid_value(std::string_view found, std::string_view expected) {
  return ReadError(fmt::format("invalid value: {}, expected {}", found, expected));
}
ReadError invalid_length(std::size_t n, std::string_view expected) {
  return ReadError(fmt::format("invalid length {}, expected {}", n, expected));
}
ReadError unknown_variant(std::string_view text, std::span<const std::string_view> names) {
  if (names.empty()) return ReadError(fmt::format("unknown variant `{}`, there are no variants", text));
  return ReadError(fmt::format("unknown variant `{}`, expected {}", text, names_list(names)));
}
ReadError missing_field(std::string_view key) {
  return ReadError(fmt::format("missing field `{}`", key));
}
ReadError duplicate_field(std::string_view key) {
  return ReadError(fmt::format("duplicate field `{}`", key));
}
ReadError custom(std::string message) {
  return ReadError(std::move(message));
}

std::string invalid_args_text(std::string_view arg, std::string_view command, const ReadError& error) {
  return fmt::format("invalid args `{}` for command `{}`: {}", arg, command, error.text());
}

}  // namespace velto_json
