#include <gtest/gtest.h>

#include "velto_time/time.hpp"

using namespace velto_time;

namespace {
Instant at(std::int64_t y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s,
           std::uint32_t ns = 0) {
  return Instant{civil_to_unix(y, mo, d, h, mi, s), ns};
}
}  // namespace

TEST(Rfc3339, WritesShortestExactFraction) {
  struct Case {
    std::uint32_t nanos;
    const char* text;
  } cases[] = {
      {0, "2025-03-05T14:07:09+00:00"},
      {5'000'000, "2025-03-05T14:07:09.005+00:00"},
      {5'000, "2025-03-05T14:07:09.000005+00:00"},
      {100, "2025-03-05T14:07:09.000000100+00:00"},
      {999'999'999, "2025-03-05T14:07:09.999999999+00:00"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(to_rfc3339(at(2025, 3, 5, 14, 7, 9, c.nanos)), c.text);
  EXPECT_EQ(to_rfc3339(Instant{-1, 0}), "1969-12-31T23:59:59+00:00");
  EXPECT_EQ(to_rfc3339(Instant{}), "1970-01-01T00:00:00+00:00");
}

TEST(Rfc3339, FormatUtcAndLogStamp) {
  Instant t = at(2026, 3, 15, 8, 9, 10, 42'123'456);
  EXPECT_EQ(format_utc(t, "%Y-%m-%dT%H:%M:%S%.3fZ"), "2026-03-15T08:09:10.042Z");
  EXPECT_EQ(format_utc(t, "%Y%m%d-%H%M%S"), "20260315-080910");
  EXPECT_EQ(format_utc(t, "%.6f|%.9f|%%"), ".042123|.042123456|%");
}

struct ParseCase {
  const char* text;
  const char* expect;  // RFC 3339 of the UTC instant, or the error text
};

TEST(Rfc3339, StrictReader) {
  ParseCase cases[] = {
      {"2025-03-05T14:07:09Z", "2025-03-05T14:07:09+00:00"},
      {"2025-03-05t14:07:09z", "2025-03-05T14:07:09+00:00"},
      {"2025-03-05 14:07:09+00:00", "2025-03-05T14:07:09+00:00"},
      {"2025-03-05T09:30:00-05:00", "2025-03-05T14:30:00+00:00"},
      {"2025-03-05T14:07:09.1234567891234Z", "2025-03-05T14:07:09.123456789+00:00"},
      {"2025-03-05T14:07:09.5+01:30", "2025-03-05T12:37:09.500+00:00"},
      {"2025-03-05T14:07:09\xE2\x88\x92"
       "01:00",
       "2025-03-05T15:07:09+00:00"},
      {"2016-12-31T23:59:60Z", "2017-01-01T00:00:00+00:00"},
      {"", "premature end of input"},
      {"2025-03-05", "premature end of input"},
      {"2025-03-05T14:07:09", "premature end of input"},
      {"2025-3-05T14:07:09Z", "input contains invalid characters"},
      {"2025-03-05X14:07:09Z", "input contains invalid characters"},
      {"2025-03-05T14:07:09UTC", "input contains invalid characters"},
      {"2025-03-05T14:07:09+0100", "input contains invalid characters"},
      {"2025-03-05T14:07:09Z ", "trailing input"},
      {"2025-13-05T14:07:09Z", "input is out of range"},
      {"2025-02-30T14:07:09Z", "input is out of range"},
      {"2025-03-05T24:00:00Z", "input is out of range"},
      {"2025-03-05T14:07:09+24:00", "input is out of range"},
      {"2025-03-05T14:07:09+01:60", "input is out of range"},
      {"2025-03-05T14:07:09.Z", "input contains invalid characters"},
      {"yesterday", "input contains invalid characters"},
      // The form this program writes, and texts that come close to it.
      {"2025-03-05T14:07:09+00:00", "2025-03-05T14:07:09+00:00"},
      {"2025-03-05T14:07:09.037+00:00", "2025-03-05T14:07:09.037+00:00"},
      {"2025-03-05T14:07:09.000000001Z", "2025-03-05T14:07:09.000000001+00:00"},
      {"2025-03-05T14:07:09.1234567891+00:00", "2025-03-05T14:07:09.123456789+00:00"},
      {"2024-02-29T00:00:00+00:00", "2024-02-29T00:00:00+00:00"},
      {"0000-01-01T00:00:00+00:00", "0000-01-01T00:00:00+00:00"},
      {"2016-12-31T23:59:60.5+00:00", "2017-01-01T00:00:00.500+00:00"},
      {"2025-02-29T00:00:00+00:00", "input is out of range"},
      {"2025-04-31T00:00:00Z", "input is out of range"},
      {"2025-03-05T14:60:00+00:00", "input is out of range"},
      {"2025-03-05T14:07:61+00:00", "input is out of range"},
      {"2025-03-05T14:07:09.+00:00", "input contains invalid characters"},
      {"2025-03-05T14:07:09+00:00 ", "trailing input"},
      {"2025-03-05T14:07:09+00:0", "premature end of input"},
      {"2025-03-05T1a:07:09+00:00", "input contains invalid characters"},
      {"-025-03-05T14:07:09+00:00", "input contains invalid characters"},
  };
  for (const auto& c : cases) {
    auto r = parse_rfc3339(c.text);
    std::string got = r ? to_rfc3339(r->utc) : std::string(r.error().message());
    EXPECT_EQ(got, c.expect) << c.text;
  }
}

TEST(Rfc3339, RelaxedReader) {
  ParseCase cases[] = {
      {"2025-03-05T14:07:09Z", "2025-03-05T14:07:09+00:00"},
      {"2025-3-5T4:7:9Z", "2025-03-05T04:07:09+00:00"},
      {"2025 - 03-05T14 : 07:09 Z", "2025-03-05T14:07:09+00:00"},
      {"2025-03-05T14:07:09 utc", "2025-03-05T14:07:09+00:00"},
      {"2025-03-05T14:07:09UTC  ", "2025-03-05T14:07:09+00:00"},
      {"2025-03-05T14:07:09+0100", "2025-03-05T13:07:09+00:00"},
      {"2025-03-05T14:07:09+99:00", "input is out of range"},
      {"2025-03-05T14:07:09+23:59", "2025-03-04T14:08:09+00:00"},
      {"2025-03-05T14:07:09", "premature end of input"},
      {"2025-03-05T14:07:09Zx", "trailing input"},
      {"2025-03-05T14:07:09+01", "premature end of input"},
      {"+12025-03-05T14:07:09Z", "+12025-03-05T14:07:09+00:00"},
      {"20250-03-05T14:07:09Z", "input contains invalid characters"},
      {"x", "input contains invalid characters"},
      // The written form, and texts close to it that only this reader takes.
      {"2025-03-05T14:07:09.25+00:00", "2025-03-05T14:07:09.250+00:00"},
      {"2025-02-29T14:07:09Z", "input is out of range"},
      {"2025-03-05T14:07:09+00:00 ", "2025-03-05T14:07:09+00:00"},
      {"2025-03-05t14:07:09+00:00", "2025-03-05T14:07:09+00:00"},
      {"2025-03-05T14:07:09.1234567891Z", "2025-03-05T14:07:09.123456789+00:00"},
  };
  for (const auto& c : cases) {
    auto r = parse_rfc3339_relaxed(c.text);
    std::string got = r ? to_rfc3339(r->utc) : std::string(r.error().message());
    EXPECT_EQ(got, c.expect) << c.text;
  }
}

TEST(Rfc3339, RoundTripKeepsTheInstantAndTextOrderIsTimeOrder) {
  std::vector<Instant> xs = {at(1999, 12, 31, 23, 59, 59, 999'999'999), at(2000, 1, 1, 0, 0, 0),
                             at(2000, 1, 1, 0, 0, 0, 100), at(2000, 1, 1, 0, 0, 0, 5'000'000),
                             at(2000, 1, 1, 0, 0, 1)};
  for (std::size_t i = 0; i < xs.size(); ++i) {
    auto back = parse_rfc3339(to_rfc3339(xs[i]));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->utc, xs[i]);
    if (i > 0) {
      EXPECT_LT(to_rfc3339(xs[i - 1]), to_rfc3339(xs[i]));
    }
  }
}

// What a reader accepts at the ends of its range is what the writer can write and the reader
// read back: a leap second whose carry leaves the range is out of it.
TEST(Rfc3339, AtTheEndsOfTheRangeEveryAcceptedTimeReadsBackAsWritten) {
  ParseCase cases[] = {
      {"+262142-12-31T23:59:59.999999999Z", "+262142-12-31T23:59:59.999999999+00:00"},
      {"+262142-12-31T23:59:60Z", "input is out of range"},
      {"+262142-12-31T23:59:60.5Z", "input is out of range"},
      {"+262142-12-31T22:59:60-01:00", "input is out of range"},
      {"+262142-12-31T23:59:60+00:01", "+262142-12-31T23:59:00+00:00"},
      {"+262143-01-01T00:00:00Z", "input is out of range"},
      {"-262143-01-01T00:00:00Z", "-262143-01-01T00:00:00+00:00"},
      {"-262143-01-01T00:00:00+00:01", "input is out of range"},
      {"-262144-12-31T23:59:60Z", "-262143-01-01T00:00:00+00:00"},
      {"9999-12-31T23:59:60Z", "+10000-01-01T00:00:00+00:00"},
  };
  for (const auto& c : cases) {
    auto r = parse_rfc3339_relaxed(c.text);
    std::string got = r ? to_rfc3339(r->utc) : std::string(r.error().message());
    EXPECT_EQ(got, c.expect) << c.text;
    if (!r) continue;
    auto back = parse_rfc3339_relaxed(got);
    ASSERT_TRUE(back) << got << ": " << back.error().message();
    EXPECT_EQ(back->utc, r->utc) << got;
  }
}

// Instants kept and read back by the journal: only the years 0000 to 9999, once in UTC.
TEST(Rfc3339, StorableTimesHaveFourDigitYears) {
  ParseCase cases[] = {
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00+00:00"},
      {"0000-01-01T00:00:00+00:01", "input is out of range"},
      {"0000-01-01T00:00:00-00:01", "0000-01-01T00:01:00+00:00"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999+00:00"},
      {"9999-12-31T23:59:60Z", "input is out of range"},
      {"9999-12-31T23:00:00-01:00", "input is out of range"},
      {"-0001-12-31T23:59:00Z", "input is out of range"},
      {"+10000-01-01T00:00:00Z", "input is out of range"},
      {"2025-5-1T4:3:2 UTC", "2025-05-01T04:03:02+00:00"},
      {"2025-02-30T14:03:22Z", "input is out of range"},
      {"2025-05-01", "premature end of input"},
  };
  for (const auto& c : cases) {
    auto r = parse_rfc3339_storable(c.text);
    std::string got = r ? to_rfc3339(r->utc) : std::string(r.error().message());
    EXPECT_EQ(got, c.expect) << c.text;
    if (r) {
      auto back = parse_rfc3339(got);
      ASSERT_TRUE(back) << got;
      EXPECT_EQ(back->utc, r->utc) << got;
    }
  }
}

TEST(Instant, ArithmeticAcrossSecondsAndBeforeTheEpoch) {
  Instant t{10, 900'000'000};
  EXPECT_EQ(t.plus(std::chrono::milliseconds(200)), (Instant{11, 100'000'000}));
  EXPECT_EQ(t.minus(std::chrono::seconds(11)), (Instant{-1, 900'000'000}));
  EXPECT_EQ(difference(Instant{11, 100'000'000}, t).count(), -200'000'000);
  EXPECT_EQ(Instant::from_unix_millis(-1), (Instant{-1, 999'000'000}));
  EXPECT_EQ((Instant{-1, 999'000'000}).unix_millis(), -1);
}
