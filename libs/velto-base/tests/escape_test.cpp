#include "velto_base/escape.hpp"

#include <gtest/gtest.h>

#include <string>

using velto_base::EscapeStyle;

namespace {

std::string escaped(std::string_view text, EscapeStyle style) {
  std::string out = "<";
  velto_base::append_escaped(out, text, style);
  return out;
}

}  // namespace

// The two styles over the bytes they treat apart; everything else, UTF-8 included, is copied.
TEST(Escape, JsonAndLogStyles) {
  struct Case {
    std::string text;
    const char* json;
    const char* log;
  } cases[] = {
      {"plain Jos\xC3\xA9", "<plain Jos\xC3\xA9", "<plain Jos\xC3\xA9"},
      {"a\nb\rc\td", "<a\\nb\\rc\\td", "<a\\nb\\rc\\td"},
      {"q\"s\\", "<q\\\"s\\\\", "<q\"s\\"},
      {"\b\f", "<\\b\\f", "<\\u{8}\\u{c}"},
      {std::string("\x00\x01\x1b\x1f", 4), "<\\u0000\\u0001\\u001b\\u001f", "<\\u{0}\\u{1}\\u{1b}\\u{1f}"},
      {"\x7f", "<\x7f", "<\\u{7f}"},
      {"", "<", "<"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escaped(c.text, EscapeStyle::Json), c.json) << c.text;
    EXPECT_EQ(escaped(c.text, EscapeStyle::Log), c.log) << c.text;
  }
}
