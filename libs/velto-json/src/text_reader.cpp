#include "velto_json/text_reader.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "velto_unicode/unicode.hpp"

namespace velto_json {

namespace {

bool is_digit(int c) {
  return c >= '0' && c <= '9';
}

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    char32_t min;
    char32_t cp;
    if ((b & 0xE0) == 0xC0) {
      len = 2, min = 0x80, cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3, min = 0x800, cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4, min = 0x10000, cp = b & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// Whether a number text whose conversion left the double range lies above it (true) or below
// it (false): the power of ten of its first significant digit.
bool overflows(std::string_view token) {
  std::size_t i = 0;
  if (i < token.size() && token[i] == '-') ++i;
  long long first_digit_power = 0;
  bool seen_nonzero = false;
  long long int_digits = 0;
  for (; i < token.size() && is_digit(token[i]); ++i) {
    if (token[i] != '0' || seen_nonzero) {
      if (!seen_nonzero) seen_nonzero = true;
      ++int_digits;
    }
  }
  if (seen_nonzero) first_digit_power = int_digits - 1;
  if (i < token.size() && token[i] == '.') {
    long long k = 0;
    for (++i; i < token.size() && is_digit(token[i]); ++i) {
      ++k;
      if (!seen_nonzero && token[i] != '0') {
        seen_nonzero = true;
        first_digit_power = -k;
      }
    }
  }
  long long exp = 0;
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) neg = token[i++] == '-';
    for (; i < token.size() && is_digit(token[i]); ++i)
      if (exp < 1'000'000'000'000LL) exp = exp * 10 + (token[i] - '0');
    if (neg) exp = -exp;
  }
  return first_digit_power + exp > 0;
}

}  // namespace

TextReader::TextReader(std::string_view text, Options options) : text_(text), options_(options) {}

Position TextReader::position_of(std::size_t index) const {
  std::size_t line = 1;
  std::size_t start = 0;
  for (std::size_t k = 0; k < index && k < text_.size(); ++k) {
    if (text_[k] == '\n') {
      ++line;
      start = k + 1;
    }
  }
  return {line, index - start};
}

int TextReader::skip_white_space() {
  while (index_ < text_.size()) {
    char c = text_[index_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
    ++index_;
  }
  return -1;
}

ReadStatus TextReader::enter_level() {
  if (--remaining_depth_ == 0) return fail(peek_error(Syntax::RecursionLimitExceeded));
  return {};
}

ReadStatus TextReader::end_map() {
  int c = skip_white_space();
  if (c == '}') {
    ++index_;
    return {};
  }
  if (c == ',') return fail(peek_error(Syntax::TrailingComma));
  if (c < 0) return fail(peek_error(Syntax::EofWhileParsingObject));
  return fail(peek_error(Syntax::TrailingCharacters));
}

ReadStatus TextReader::end_seq() {
  int c = skip_white_space();
  if (c == ']') {
    ++index_;
    return {};
  }
  if (c == ',') {
    ++index_;
    if (skip_white_space() == ']') return fail(peek_error(Syntax::TrailingComma));
    return fail(peek_error(Syntax::TrailingCharacters));
  }
  if (c < 0) return fail(peek_error(Syntax::EofWhileParsingList));
  return fail(peek_error(Syntax::TrailingCharacters));
}

ReadStatus TextReader::parse_object_colon() {
  int c = skip_white_space();
  if (c == ':') {
    ++index_;
    return {};
  }
  if (c < 0) return fail(peek_error(Syntax::EofWhileParsingObject));
  return fail(peek_error(Syntax::ExpectedColon));
}

ReadStatus TextReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (index_ >= text_.size()) return fail(error(Syntax::EofWhileParsingValue));
    if (text_[index_++] != expected) return fail(error(Syntax::ExpectedSomeIdent));
  }
  return {};
}

ReadStatus TextReader::end() {
  if (skip_white_space() >= 0) return fail(peek_error(Syntax::TrailingCharacters));
  return {};
}

// ---- numbers ----

ReadResult<TextReader::Number> TextReader::parse_number(bool positive) {
  const std::size_t start = positive ? index_ : index_ - 1;  // the '-' was eaten
  if (index_ >= text_.size()) return fail(error(Syntax::EofWhileParsingValue));
  char first = text_[index_++];
  std::uint64_t significand = 0;
  bool too_long = false;
  if (first == '0') {
    if (is_digit(peek())) return fail(peek_error(Syntax::InvalidNumber));
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    while (is_digit(peek())) {
      auto digit = static_cast<std::uint64_t>(text_[index_] - '0');
      if (!too_long && significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
        too_long = true;
      if (!too_long) significand = significand * 10 + digit;
      ++index_;
    }
  } else {
    return fail(error(Syntax::InvalidNumber));
  }
  bool is_float = too_long;
  if (peek() == '.') {
    ++index_;
    if (!is_digit(peek())) {
      if (index_ < text_.size()) return fail(peek_error(Syntax::InvalidNumber));
      return fail(peek_error(Syntax::EofWhileParsingValue));
    }
    while (is_digit(peek()))
      ++index_;
    is_float = true;
  }
  if (peek() == 'e' || peek() == 'E') {
    ++index_;
    if (peek() == '+' || peek() == '-') ++index_;
    if (index_ >= text_.size()) return fail(error(Syntax::EofWhileParsingValue));
    if (!is_digit(static_cast<unsigned char>(text_[index_++]))) return fail(error(Syntax::InvalidNumber));
    while (is_digit(peek()))
      ++index_;
    is_float = true;
  }
  Number n{};
  if (!is_float) {
    if (positive) {
      n.kind = Number::Kind::Unsigned;
      n.u = significand;
      return n;
    }
    // Minus zero and negatives beyond the signed range are floating point.
    if (significand != 0 &&
        significand <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      n.kind = Number::Kind::Signed;
      n.i = significand == static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1
                ? std::numeric_limits<std::int64_t>::min()
                : -static_cast<std::int64_t>(significand);
      return n;
    }
  }
  std::string_view token = text_.substr(start, index_ - start);
  double f = 0.0;
  auto r = std::from_chars(token.data(), token.data() + token.size(), f);
  if (r.ec == std::errc::result_out_of_range) {
    if (overflows(token)) return fail(error(Syntax::NumberOutOfRange));
    f = positive ? 0.0 : -0.0;
  } else if (r.ec != std::errc() || std::isinf(f)) {
    return fail(error(Syntax::NumberOutOfRange));
  }
  n.kind = Number::Kind::Float;
  n.f = f;
  return n;
}

ReadStatus TextReader::skip_number() {
  int first = index_ < text_.size() ? static_cast<unsigned char>(text_[index_++]) : 0;
  if (first == '0') {
    if (is_digit(peek())) return fail(peek_error(Syntax::InvalidNumber));
  } else if (first >= '1' && first <= '9') {
    while (is_digit(peek()))
      ++index_;
  } else {
    if (first == 0 && index_ >= text_.size()) return fail(error(Syntax::InvalidNumber));
    return fail(error(Syntax::InvalidNumber));
  }
  if (peek() == '.') {
    ++index_;
    if (!is_digit(peek())) return fail(peek_error(Syntax::InvalidNumber));
    while (is_digit(peek()))
      ++index_;
  }
  if (peek() == 'e' || peek() == 'E') {
    ++index_;
    if (peek() == '+' || peek() == '-') ++index_;
    if (!is_digit(peek())) {
      if (index_ < text_.size()) ++index_;
      return fail(error(Syntax::InvalidNumber));
    }
    while (is_digit(peek()))
      ++index_;
  }
  return {};
}

ReadResult<TextReader::Number> TextReader::read_number_token(std::string_view expected) {
  int c = skip_white_space();
  if (c < 0) return fail(peek_error(Syntax::EofWhileParsingValue));
  if (c == '-') {
    ++index_;
    return parse_number(false);
  }
  if (is_digit(c)) return parse_number(true);
  return fail(peek_invalid_type(expected));
}

ReadResult<std::int64_t> TextReader::read_i64(std::string_view expected) {
  auto n = read_number_token(expected);
  ReadResult<std::int64_t> r = [&]() -> ReadResult<std::int64_t> {
    if (!n) return fail(std::move(n.error()));
    switch (n->kind) {
      case Number::Kind::Unsigned:
        if (n->u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
          return fail(invalid_value(found::integer(n->u), expected));
        return static_cast<std::int64_t>(n->u);
      case Number::Kind::Signed:
        return n->i;
      case Number::Kind::Float:
        break;
    }
    return fail(invalid_type(found::floating(n->f), expected));
  }();
  return fix(std::move(r));
}

ReadResult<std::uint64_t> TextReader::read_u64(std::string_view expected) {
  auto n = read_number_token(expected);
  ReadResult<std::uint64_t> r = [&]() -> ReadResult<std::uint64_t> {
    if (!n) return fail(std::move(n.error()));
    switch (n->kind) {
      case Number::Kind::Unsigned:
        return n->u;
      case Number::Kind::Signed:
        return fail(invalid_value(found::integer(n->i), expected));
      case Number::Kind::Float:
        break;
    }
    return fail(invalid_type(found::floating(n->f), expected));
  }();
  return fix(std::move(r));
}

ReadResult<std::uint32_t> TextReader::read_u32(std::string_view expected) {
  auto n = read_number_token(expected);
  ReadResult<std::uint32_t> r = [&]() -> ReadResult<std::uint32_t> {
    if (!n) return fail(std::move(n.error()));
    switch (n->kind) {
      case Number::Kind::Unsigned:
        if (n->u > std::numeric_limits<std::uint32_t>::max())
          return fail(invalid_value(found::integer(n->u), expected));
        return static_cast<std::uint32_t>(n->u);
      case Number::Kind::Signed:
        return fail(invalid_value(found::integer(n->i), expected));
      case Number::Kind::Float:
        break;
    }
    return fail(invalid_type(found::floating(n->f), expected));
  }();
  return fix(std::move(r));
}

ReadResult<double> TextReader::read_f64(std::string_view expected) {
  auto n = read_number_token(expected);
  ReadResult<double> r = [&]() -> ReadResult<double> {
    if (!n) return fail(std::move(n.error()));
    switch (n->kind) {
      case Number::Kind::Unsigned:
        return static_cast<double>(n->u);
      case Number::Kind::Signed:
        return static_cast<double>(n->i);
      case Number::Kind::Float:
        return n->f;
    }
    return n->f;
  }();
  return fix(std::move(r));
}

// ---- literals and strings ----

ReadResult<bool> TextReader::read_bool(std::string_view expected) {
  int c = skip_white_space();
  if (c < 0) return fail(peek_error(Syntax::EofWhileParsingValue));
  ReadResult<bool> r = [&]() -> ReadResult<bool> {
    if (c == 't' || c == 'f') {
      ++index_;
      if (auto s = parse_ident(c == 't' ? "rue" : "alse"); !s) return fail(std::move(s.error()));
      return c == 't';
    }
    return fail(peek_invalid_type(expected));
  }();
  return fix(std::move(r));
}

ReadResult<bool> TextReader::read_null() {
  if (skip_white_space() != 'n') return false;
  ++index_;
  if (auto s = parse_ident("ull"); !s) return fail(std::move(s.error()));
  return true;
}

ReadResult<std::string> TextReader::read_string(std::string_view expected) {
  return read_str(expected, [](std::string_view s) -> ReadResult<std::string> { return std::string(s); });
}

ReadResult<std::size_t> TextReader::read_identifier(std::span<const std::string_view> names,
                                                    std::string_view expected) {
  return read_str(expected, [&](std::string_view s) -> ReadResult<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == s) return i;
    return fail(unknown_variant(s, names));
  });
}

ReadResult<std::size_t> TextReader::read_unit_variant(std::span<const std::string_view> names) {
  int c = skip_white_space();
  if (c == '"') return read_identifier(names);
  if (c < 0) return fail(peek_error(Syntax::EofWhileParsingValue));
  if (c != '{') return fail(peek_error(Syntax::ExpectedSomeValue));
  if (auto e = enter_level(); !e) return fail(std::move(e.error()));
  ++index_;
  auto variant = read_identifier(names);
  if (!variant) return variant;
  if (auto colon = parse_object_colon(); !colon) return fail(std::move(colon.error()));
  // The variant carries no data: its value must be null.
  int v = skip_white_space();
  if (v < 0) return fail(peek_error(Syntax::EofWhileParsingValue));
  ReadStatus unit = [&]() -> ReadStatus {
    if (v != 'n') return fail(peek_invalid_type("unit"));
    ++index_;
    return parse_ident("ull");
  }();
  if (!(unit = fix(std::move(unit)))) return fail(std::move(unit.error()));
  leave_level();
  int close = skip_white_space();
  if (close == '}') {
    ++index_;
    return variant;
  }
  if (close < 0) return fail(error(Syntax::EofWhileParsingObject));
  return fail(error(Syntax::ExpectedSomeValue));
}

ReadResult<std::uint16_t> TextReader::decode_hex_escape() {
  if (index_ + 4 > text_.size()) {
    index_ = text_.size();
    return fail(error(Syntax::EofWhileParsingString));
  }
  std::uint16_t n = 0;
  for (int k = 0; k < 4; ++k) {
    int h = hex_value(static_cast<unsigned char>(text_[index_++]));
    if (h < 0) return fail(error(Syntax::InvalidEscape));
    n = static_cast<std::uint16_t>((n << 4) | h);
  }
  return n;
}

ReadStatus TextReader::parse_escape(std::string& out) {
  if (index_ >= text_.size()) return fail(error(Syntax::EofWhileParsingString));
  char ch = text_[index_++];
  switch (ch) {
    case '"':
      out += '"';
      return {};
    case '\\':
      out += '\\';
      return {};
    case '/':
      out += '/';
      return {};
    case 'b':
      out += '\b';
      return {};
    case 'f':
      out += '\f';
      return {};
    case 'n':
      out += '\n';
      return {};
    case 'r':
      out += '\r';
      return {};
    case 't':
      out += '\t';
      return {};
    case 'u':
      break;
    default:
      return fail(error(Syntax::InvalidEscape));
  }
  auto n1 = decode_hex_escape();
  if (!n1) return fail(std::move(n1.error()));
  char32_t cp = *n1;
  if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(error(Syntax::LoneLeadingSurrogateInHexEscape));
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    for (char want : {'\\', 'u'}) {
      if (index_ >= text_.size()) return fail(error(Syntax::EofWhileParsingString));
      if (text_[index_++] != want) return fail(error(Syntax::UnexpectedEndOfHexEscape));
    }
    auto n2 = decode_hex_escape();
    if (!n2) return fail(std::move(n2.error()));
    if (*n2 < 0xDC00 || *n2 > 0xDFFF) return fail(error(Syntax::LoneLeadingSurrogateInHexEscape));
    cp = (((cp - 0xD800) << 10) | (*n2 - 0xDC00)) + 0x10000;
  }
  velto_unicode::append_utf8(out, cp);
  return {};
}

ReadResult<std::string_view> TextReader::parse_str() {
  std::size_t start = index_;
  bool copied = false;
  scratch_.clear();
  for (;;) {
    while (index_ < text_.size()) {
      auto c = static_cast<unsigned char>(text_[index_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++index_;
    }
    if (index_ >= text_.size()) return fail(error(Syntax::EofWhileParsingString));
    char c = text_[index_];
    if (c == '"') {
      std::string_view s;
      if (!copied) {
        s = text_.substr(start, index_ - start);
      } else {
        scratch_.append(text_.substr(start, index_ - start));
        s = scratch_;
      }
      ++index_;
      if (!valid_utf8(s)) return fail(error(Syntax::InvalidUnicodeCodePoint));
      return s;
    }
    if (c == '\\') {
      scratch_.append(text_.substr(start, index_ - start));
      copied = true;
      ++index_;
      if (auto e = parse_escape(scratch_); !e) return fail(std::move(e.error()));
      start = index_;
      continue;
    }
    ++index_;
    return fail(error(Syntax::ControlCharacterWhileParsingString));
  }
}

ReadStatus TextReader::skip_str() {
  for (;;) {
    while (index_ < text_.size()) {
      auto c = static_cast<unsigned char>(text_[index_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++index_;
    }
    if (index_ >= text_.size()) return fail(error(Syntax::EofWhileParsingString));
    char c = text_[index_];
    if (c == '"') {
      ++index_;
      return {};
    }
    if (c != '\\') return fail(error(Syntax::ControlCharacterWhileParsingString));
    ++index_;
    if (index_ >= text_.size()) return fail(error(Syntax::EofWhileParsingString));
    switch (text_[index_++]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        break;
      case 'u':
        if (auto h = decode_hex_escape(); !h) return fail(std::move(h.error()));
        break;
      default:
        return fail(error(Syntax::InvalidEscape));
    }
  }
}

ReadError TextReader::peek_invalid_type(std::string_view expected) {
  int c = peek();
  ReadError err = [&]() -> ReadError {
    switch (c) {
      case 'n':
        ++index_;
        if (auto s = parse_ident("ull"); !s) return std::move(s.error());
        return invalid_type(found::null(), expected);
      case 't':
      case 'f':
        ++index_;
        if (auto s = parse_ident(c == 't' ? "rue" : "alse"); !s) return std::move(s.error());
        return invalid_type(found::boolean(c == 't'), expected);
      case '"': {
        ++index_;
        auto s = parse_str();
        if (!s) return std::move(s.error());
        return invalid_type(found::string(*s), expected);
      }
      case '[':
        return invalid_type(found::sequence(), expected);
      case '{':
        return invalid_type(found::map(), expected);
      default:
        break;
    }
    if (c == '-' || is_digit(c)) {
      bool positive = c != '-';
      if (!positive) ++index_;
      auto n = parse_number(positive);
      if (!n) return std::move(n.error());
      switch (n->kind) {
        case Number::Kind::Unsigned:
          return invalid_type(found::integer(n->u), expected);
        case Number::Kind::Signed:
          return invalid_type(found::integer(n->i), expected);
        case Number::Kind::Float:
          return invalid_type(found::floating(n->f), expected);
      }
    }
    return peek_error(Syntax::ExpectedSomeValue);
  }();
  err.fix_position(position());
  return err;
}

// ---- any value ----

ReadResult<Value> TextReader::read_content() {
  return read_any_value(false);
}
ReadResult<Value> TextReader::read_value() {
  return read_any_value(true);
}

ReadResult<Value> TextReader::read_any_value(bool sorted) {
  int c = skip_white_space();
  if (c < 0) return fail(peek_error(Syntax::EofWhileParsingValue));
  ReadResult<Value> r = [&]() -> ReadResult<Value> {
    switch (c) {
      case 'n':
        ++index_;
        if (auto s = parse_ident("ull"); !s) return fail(std::move(s.error()));
        return Value();
      case 't':
      case 'f':
        ++index_;
        if (auto s = parse_ident(c == 't' ? "rue" : "alse"); !s) return fail(std::move(s.error()));
        return Value(c == 't');
      case '"': {
        ++index_;
        auto s = parse_str();
        if (!s) return fail(std::move(s.error()));
        return Value(std::string(*s));
      }
      case '[': {
        if (auto e = enter_level(); !e) return fail(std::move(e.error()));
        ++index_;
        SeqAccess access(*this);
        Value::Array elements;
        ReadStatus ret = [&]() -> ReadStatus {
          for (;;) {
            auto e = access.next_element([&](TextReader& r) { return r.read_any_value(sorted); });
            if (!e) return fail(std::move(e.error()));
            if (!*e) return {};
            elements.push_back(std::move(**e));
          }
        }();
        leave_level();
        ReadStatus closed = end_seq();
        if (!ret) return fail(std::move(ret.error()));
        if (!closed) return fail(std::move(closed.error()));
        return Value::array(std::move(elements));
      }
      case '{': {
        if (auto e = enter_level(); !e) return fail(std::move(e.error()));
        ++index_;
        MapAccess access(*this);
        Value::Object members;
        ReadStatus ret = [&]() -> ReadStatus {
          for (;;) {
            auto k = access.next_key();
            if (!k) return fail(std::move(k.error()));
            if (!*k) return {};
            std::string key(**k);
            auto v = access.next_value([&](TextReader& r) { return r.read_any_value(sorted); });
            if (!v) return fail(std::move(v.error()));
            members.push_back(Member{std::move(key), std::move(*v)});
          }
        }();
        leave_level();
        ReadStatus closed = end_map();
        if (!ret) return fail(std::move(ret.error()));
        if (!closed) return fail(std::move(closed.error()));
        return sorted ? Value::sorted_object(std::move(members)) : Value::object(std::move(members));
      }
      default:
        break;
    }
    if (c == '-' || is_digit(c)) {
      bool positive = c != '-';
      if (!positive) ++index_;
      auto n = parse_number(positive);
      if (!n) return fail(std::move(n.error()));
      switch (n->kind) {
        case Number::Kind::Unsigned:
          return Value(n->u);
        case Number::Kind::Signed:
          return Value(n->i);
        case Number::Kind::Float:
          return Value(n->f);
      }
    }
    return fail(peek_error(Syntax::ExpectedSomeValue));
  }();
  return fix(std::move(r));
}

ReadStatus TextReader::skip() {
  // Iterative, so that a deeply nested skipped value cannot exhaust the stack.
  std::vector<char> open;
  auto key_and_colon = [&]() -> ReadStatus {
    int c = skip_white_space();
    if (c == '"') {
      ++index_;
      if (auto s = skip_str(); !s) return s;
    } else if (c < 0) {
      return fail(peek_error(Syntax::EofWhileParsingObject));
    } else {
      return fail(peek_error(Syntax::KeyMustBeAString));
    }
    c = skip_white_space();
    if (c == ':') {
      ++index_;
      return {};
    }
    if (c < 0) return fail(peek_error(Syntax::EofWhileParsingObject));
    return fail(peek_error(Syntax::ExpectedColon));
  };
  auto close = [&]() {
    ++index_;
    open.pop_back();
    if (options_.count_skipped_levels) leave_level();
  };
  for (;;) {
    int c = skip_white_space();
    if (c < 0) return fail(peek_error(Syntax::EofWhileParsingValue));
    bool opened = false;
    switch (c) {
      case 'n':
        ++index_;
        if (auto s = parse_ident("ull"); !s) return s;
        break;
      case 't':
        ++index_;
        if (auto s = parse_ident("rue"); !s) return s;
        break;
      case 'f':
        ++index_;
        if (auto s = parse_ident("alse"); !s) return s;
        break;
      case '"':
        ++index_;
        if (auto s = skip_str(); !s) return s;
        break;
      case '[':
      case '{':
        if (options_.count_skipped_levels)
          if (auto e = enter_level(); !e) return e;
        ++index_;
        open.push_back(static_cast<char>(c));
        opened = true;
        break;
      default:
        if (c == '-') {
          ++index_;
          if (auto s = skip_number(); !s) return s;
        } else if (is_digit(c)) {
          if (auto s = skip_number(); !s) return s;
        } else {
          return fail(peek_error(Syntax::ExpectedSomeValue));
        }
    }
    if (opened) {
      int n = skip_white_space();
      if (open.back() == '[') {
        if (n < 0) return fail(peek_error(Syntax::EofWhileParsingList));
        if (n != ']') continue;  // the first element
        close();
      } else {
        if (n < 0) return fail(peek_error(Syntax::EofWhileParsingObject));
        if (n != '}') {
          if (auto s = key_and_colon(); !s) return s;
          continue;
        }
        close();
      }
    }
    // A value is complete: close what it ends, or move on to the next element or member.
    for (;;) {
      if (open.empty()) return {};
      int n = skip_white_space();
      if (open.back() == '[') {
        if (n == ',') {
          ++index_;
          break;
        }
        if (n == ']') {
          close();
          continue;
        }
        if (n < 0) return fail(peek_error(Syntax::EofWhileParsingList));
        return fail(peek_error(Syntax::ExpectedListCommaOrEnd));
      }
      if (n == ',') {
        ++index_;
        if (auto s = key_and_colon(); !s) return s;
        break;
      }
      if (n == '}') {
        close();
        continue;
      }
      if (n < 0) return fail(peek_error(Syntax::EofWhileParsingObject));
      return fail(peek_error(Syntax::ExpectedObjectCommaOrEnd));
    }
  }
}

// ---- containers ----

ReadResult<std::optional<std::string_view>> TextReader::MapAccess::next_key() {
  int c = r_.skip_white_space();
  if (c == '}') return std::nullopt;
  if (c == ',' && !first_) {
    ++r_.index_;
    c = r_.skip_white_space();
  } else if (c >= 0) {
    if (!first_) return fail(r_.peek_error(Syntax::ExpectedObjectCommaOrEnd));
    first_ = false;
  } else {
    return fail(r_.peek_error(Syntax::EofWhileParsingObject));
  }
  if (c == '"') {
    ++r_.index_;
    auto key = r_.parse_str();
    if (!key) return fail(std::move(key.error()));
    return std::optional(*key);
  }
  if (c == '}') return fail(r_.peek_error(Syntax::TrailingComma));
  if (c >= 0) return fail(r_.peek_error(Syntax::KeyMustBeAString));
  return fail(r_.peek_error(Syntax::EofWhileParsingValue));
}

ReadResult<bool> TextReader::SeqAccess::advance() {
  int c = r_.skip_white_space();
  if (c == ']') return false;
  if (c == ',' && !first_) {
    ++r_.index_;
    c = r_.skip_white_space();
  } else if (c >= 0) {
    if (!first_) return fail(r_.peek_error(Syntax::ExpectedListCommaOrEnd));
    first_ = false;
  } else {
    return fail(r_.peek_error(Syntax::EofWhileParsingList));
  }
  if (c == ']') return fail(r_.peek_error(Syntax::TrailingComma));
  if (c >= 0) return true;
  return fail(r_.peek_error(Syntax::EofWhileParsingValue));
}

}  // namespace velto_json
