#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velto_unicode {

// UTF-8 text as the rest of Velto handles it: validation, code-point iteration, and the Unicode
// properties and case mappings that names, tags and labels are compared and cleaned with.

bool is_valid_utf8(std::string_view bytes);

struct CodePoint {
  char32_t value;
  std::size_t length;  // bytes taken from the input
};

// Decodes the code point at `pos`; nullopt when the bytes there are not well-formed UTF-8
// (or `pos` is at the end).
std::optional<CodePoint> decode_at(std::string_view text, std::size_t pos);

// Length of the maximal ill-formed subpart at `pos` (at least 1).
std::size_t invalid_run_length(std::string_view text, std::size_t pos);

// Calls f(code_point, byte_offset, byte_length) for each code point of valid UTF-8 `text`;
// an ill-formed sequence is reported as U+FFFD covering its maximal subpart.
template <class F>
void for_each_code_point(std::string_view text, F&& f) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (auto cp = decode_at(text, pos)) {
      f(cp->value, pos, cp->length);
      pos += cp->length;
    } else {
      std::size_t bad = invalid_run_length(text, pos);
      f(char32_t{0xFFFD}, pos, bad);
      pos += bad;
    }
  }
}

void append_utf8(std::string& out, char32_t cp);
std::size_t count_code_points(std::string_view text);

// Each maximal ill-formed subsequence becomes U+FFFD; valid text is returned unchanged.
std::string from_utf8_lossy(std::string_view bytes);
// UTF-16 of UTF-8 text; ill-formed bytes become U+FFFD as in from_utf8_lossy.
std::u16string to_utf16(std::string_view text);

// Unicode properties of one code point.
bool is_white_space(char32_t cp);  // White_Space
bool is_alphabetic(char32_t cp);   // Alphabetic
bool is_numeric(char32_t cp);      // general category Nd, Nl or No
bool is_alphanumeric(char32_t cp);
bool is_control(char32_t cp);  // general category Cc

// White_Space trimming (of valid UTF-8).
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// Full, locale-independent case mappings (one code point may map to several; a final capital
// sigma lower-cases to "ς").
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

}  // namespace velto_unicode
