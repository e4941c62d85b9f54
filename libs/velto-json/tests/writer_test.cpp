#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string_view>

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

namespace {

// The layout as it was first written, digit string by digit string: the buffer writer must
// give the same text for every value.
std::string reference_f64(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  std::string out;
  if (std::signbit(x)) out += '-';
  if (x == 0) return out + "0.0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int kk = std::atoi(std::string(sci.substr(e + 1)).c_str()) + 1;
  int length = static_cast<int>(digits.size());
  int k = kk - length;
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

}  // namespace

TEST(Writer, FloatsWrittenIntoABufferKeepTheirText) {
  struct Case {
    double x;
    const char* text;
  } cases[] = {
      {-0.0, "-0.0"},
      {1e21, "1e21"},
      {1e-7, "1e-7"},
      {0.1 + 0.2, "0.30000000000000004"},
      {9007199254740993.0, "9007199254740992.0"},  // over 2^53: the nearest double
      {18014398509481984.0, "1.8014398509481984e16"},
      {9999999999999998.0, "9999999999999998.0"},
      {1234567890123456.7, "1234567890123456.8"},
      {-0.00001234567890123456, "-0.00001234567890123456"},
      {0.000001, "1e-6"},
      {-1e-100, "-1e-100"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {-std::numeric_limits<double>::max(), "-1.7976931348623157e308"},
  };
  char buf[kMaxF64Chars];
  for (const auto& c : cases) {
    EXPECT_EQ(std::string_view(buf, format_f64_to(buf, c.x)), c.text) << c.text;
    EXPECT_EQ(reference_f64(c.x), c.text) << c.text;
  }
  for (double x : {std::nan(""), -std::nan(""), HUGE_VAL, -HUGE_VAL})
    EXPECT_EQ(std::string_view(buf, format_f64_to(buf, x)), reference_f64(x));
  std::string out;
  write_f64(out, std::nan(""));
  write_f64(out, -HUGE_VAL);
  EXPECT_EQ(out, "nullnull");

  // Arbitrary bit patterns reach every exponent; quarter ticks and cents are what trades hold.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200'000; ++i) {
    double x;
    std::uint64_t bits = rng();
    std::memcpy(&x, &bits, sizeof x);
    if (i % 3 == 1) x = static_cast<double>(static_cast<std::int64_t>(bits % 80'000'000) - 40'000'000) / 4.0;
    if (i % 3 == 2)
      x = static_cast<double>(static_cast<std::int64_t>(bits >> 11)) / 100.0 * (i % 2 ? 1 : 1e-9);
    std::size_t n = format_f64_to(buf, x);
    ASSERT_LE(n, kMaxF64Chars);
    ASSERT_EQ(std::string_view(buf, n), reference_f64(x)) << bits;
  }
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
