#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "velto_json/json.hpp"

using namespace velto_json;

TEST(Writer, EscapesExactlyTheControlsQuoteAndBackslash) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"/\x7f", "\"/\x7f\""},
      {"\xc3\xa9\xe2\x80\x94", "\"\xc3\xa9\xe2\x80\x94\""},
      {"\x0b", R"("\u000b")"},
  };
  for (const auto& c : cases) {
    std::string out;
    write_string(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(Writer, FloatsInShortestRoundTripForm) {
  struct Case {
    double x;
    const char* text;
  } cases[] = {
      {30.0, "30.0"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {-12.25, "-12.25"},
      {123456.789, "123456.789"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {18446744073709551616.0, "1.8446744073709552e19"},
      {0.001, "0.001"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1e300, "1e300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {-9.223372036854776e18, "-9.223372036854776e18"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_f64(c.x), c.text) << c.text;
  EXPECT_EQ(format_f64(std::nan("")), "NaN");
  EXPECT_EQ(format_f64(-HUGE_VAL), "-inf");
  std::string out;
  write_f64(out, HUGE_VAL);
  EXPECT_EQ(out, "null");
}

TEST(Writer, CompactWithCommasAndColons) {
  std::string out;
  Writer w(out);
  w.begin_object()
      .key("a")
      .integer(-1)
      .key("b")
      .begin_array()
      .string("x")
      .unsigned_integer(18446744073709551615ull)
      .null()
      .begin_object()
      .end_object()
      .begin_array()
      .end_array()
      .end_array()
      .key("c")
      .boolean(true)
      .key("d")
      .number(2.0)
      .end_object();
  EXPECT_EQ(out, R"({"a":-1,"b":["x",18446744073709551615,null,{},[]],"c":true,"d":2.0})");
}

TEST(Writer, ValueWritesBackWhatWasParsed) {
  const char* texts[] = {
      R"({"a":[1,-2,3.5,-0.0,"s\n",true,false,null],"b":{}})",
      R"([[],[[]],{"k":{"k":1e300}}])",
      R"("\u0000")",
  };
  for (const char* t : texts) {
    auto v = parse_value(t);
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(to_string(*v), t);
  }
}
