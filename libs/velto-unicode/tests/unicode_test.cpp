#include <gtest/gtest.h>

#include "velto_unicode/unicode.hpp"

using namespace velto_unicode;

TEST(Unicode, Validation) {
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"plain", true},
      {"Jos\xC3\xA9", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xC3", false},              // cut short
      {"\xC0\xAF", false},          // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // beyond U+10FFFF
      {"\xFF", false},
      {std::string("a\0b", 3), true},
      // Runs of ASCII longer than a word, with the other bytes at and across word edges.
      {"abcdefghijklmnopq", true},
      {"abcdefgh\xFF", false},
      {"abcdefg\xC3\xA9ijklmnopqrs", true},
      {"abcdefghijklmno\xC3", false},
      {"abcdefghijklmnop\xED\xA0\x80", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(Unicode, LossyConversionReplacesEachMaximalBadRun) {
  EXPECT_EQ(from_utf8_lossy("ok"), "ok");
  EXPECT_EQ(from_utf8_lossy("a\xF0\x9F\x98z"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(from_utf8_lossy("\xFF\xFE"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Unicode, CodePointsAndCounting) {
  std::u32string seen;
  for_each_code_point("a\xC3\xA9\xF0\x9F\x98\x80",
                      [&](char32_t cp, std::size_t, std::size_t) { seen += cp; });
  EXPECT_EQ(seen, U"a\u00E9\U0001F600");
  EXPECT_EQ(count_code_points("a\xC3\xA9\xF0\x9F\x98\x80"), 3u);
  std::string out;
  append_utf8(out, 0x20AC);
  EXPECT_EQ(out, "\xE2\x82\xAC");
}

TEST(Unicode, WhiteSpaceTrimUsesTheUnicodeProperty) {
  // U+00A0 no-break space, U+3000 ideographic space, U+2028 line separator are White_Space;
  // U+200B zero-width space is not.
  EXPECT_EQ(trim("\xC2\xA0 \t tag \xE3\x80\x80\xE2\x80\xA8"), "tag");
  EXPECT_EQ(trim("\xE2\x80\x8Btag"), "\xE2\x80\x8Btag");
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim_start("  a  "), "a  ");
  EXPECT_EQ(trim_end("  a  "), "  a");
}

TEST(Unicode, FullCaseMapping) {
  EXPECT_EQ(to_lower("ÄRGER"), "ärger");
  EXPECT_EQ(to_lower("\xC4\xB0"), "i\xCC\x87");  // İ lower-cases to two code points
  EXPECT_EQ(to_lower("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82");  // final sigma
  EXPECT_EQ(to_lower("\xCE\xA3\xCE\x91"), "\xCF\x83\xCE\xB1");                                  // not final
  EXPECT_EQ(to_upper("straße"), "STRASSE");
}

TEST(Unicode, Properties) {
  EXPECT_TRUE(is_alphanumeric(U'a'));
  EXPECT_TRUE(is_alphanumeric(U'\u00E9'));
  EXPECT_TRUE(is_alphanumeric(U'\u0663'));  // Arabic-Indic digit three
  EXPECT_TRUE(is_alphanumeric(U'\u00BD'));  // ½ is No
  EXPECT_FALSE(is_alphanumeric(U'-'));
  EXPECT_FALSE(is_alphanumeric(U'\U0001F600'));
  EXPECT_TRUE(is_control(U'\x07'));
  EXPECT_FALSE(is_control(U'\u200B'));
  EXPECT_TRUE(is_white_space(U'\u2003'));
}
