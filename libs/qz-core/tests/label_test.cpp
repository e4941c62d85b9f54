#include <gtest/gtest.h>

#include <cmath>

#include "qz_core/label.hpp"
#include "velto_testing/temp_dir.hpp"

using namespace qz_core;
using velto_testing::ScopedEnv;

namespace {

velto_time::Instant utc(std::int64_t y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s) {
  return velto_time::Instant{velto_time::civil_to_unix(y, mo, d, h, mi, s), 0};
}

Trade sample() {
  Trade t;
  t.id = "5f0c3a9e-1111-4222-8333-0000ab12cd34";
  t.kind = TradeKind::Trade;
  t.instrument = "MNQ 03-25";
  t.direction = Direction::Long;
  t.pnl_points = 12.5;
  t.entry_ts = utc(2025, 1, 31, 9, 30, 15);
  return t;
}

}  // namespace

TEST(Label, TradeLabelAndClipStem) {
  ScopedEnv tz("TZ", "UTC");
  Trade t = sample();
  EXPECT_EQ(label::trade_label(t), "MNQ | long | +12.5 pts | 09:30:15");
  EXPECT_EQ(label::tagged_label(t), "MNQ | tagged | 09:30:15");
  EXPECT_EQ(label::clip_stem(t),
            std::filesystem::path("2025-01-31") / "MNQ" / "long_+12.5pts_093015_ab12cd34");

  t.kind = TradeKind::TaggedMoment;
  t.direction = Direction::Short;
  t.pnl_points = -7;
  EXPECT_EQ(label::clip_stem(t), std::filesystem::path("2025-01-31") / "MNQ" / "tagged_093015_ab12cd34");

  t.kind = TradeKind::Trade;
  EXPECT_EQ(label::trade_label(t), "MNQ | short | -7.0 pts | 09:30:15");
  EXPECT_EQ(label::clip_stem(t).filename(), "short_-7.0pts_093015_ab12cd34");
}

TEST(Label, SignAndRounding) {
  struct Case {
    double pnl;
    const char* text;
  } cases[] = {
      {0.0, "+0.0"},         {-0.0, "+0.0"},  // a break-even short computed as 0 * -1
      {-3.0, "-3.0"},        {1.25, "+1.2"},     {0.75, "+0.8"},
      {1.75, "+1.8"},        {0.05, "+0.1"},  // 0.05 is slightly above the tie in binary
      {0.15, "+0.1"},                         // and 0.15 slightly below
      {-0.04, "-0.0"},       {12.5, "+12.5"},    {-1234.56, "-1234.6"},
      {std::nan(""), "NaN"}, {INFINITY, "+inf"}, {-INFINITY, "-inf"},
  };
  ScopedEnv tz("TZ", "UTC");
  for (const auto& c : cases) {
    EXPECT_EQ(label::signed_points(c.pnl), c.text) << c.pnl;
    Trade t = sample();
    t.pnl_points = c.pnl;
    EXPECT_EQ(label::trade_label(t), std::string("MNQ | long | ") + c.text + " pts | 09:30:15");
    EXPECT_EQ(label::clip_stem(t).filename(), std::string("long_") + c.text + "pts_093015_ab12cd34");
  }
}

TEST(Label, InstrumentWord) {
  struct Case {
    const char* instrument;
    const char* label_start;  // the label up to " | long"
    const char* folder;
  } cases[] = {
      {"MNQ 03-25", "MNQ", "MNQ"},    {"  ES\t06-25", "ES", "ES"},
      {"CL\u00A006-25", "CL", "CL"},                  // no-break space
      {"GC\u300012-25", "GC", "GC"},                  // ideographic space
      {"NQH5", "NQH5", "NQH5"},       {"", "", "x"},  // labels begin with " | "
      {"   ", "   ", "---"},                          // only blanks: used unchanged
      {"6E/EUR", "6E/EUR", "6E-EUR"},
  };
  ScopedEnv tz("TZ", "UTC");
  for (const auto& c : cases) {
    Trade t = sample();
    t.instrument = c.instrument;
    EXPECT_EQ(label::trade_label(t), std::string(c.label_start) + " | long | +12.5 pts | 09:30:15")
        << c.instrument;
    EXPECT_EQ(label::tagged_label(t), std::string(c.label_start) + " | tagged | 09:30:15");
    auto stem = label::clip_stem(t);
    auto it = stem.begin();
    ++it;
    EXPECT_EQ(*it, c.folder) << c.instrument;
  }
}

TEST(Label, LocalTimeOfEntry) {
  struct Case {
    const char* tz;
    velto_time::Instant entry;
    const char* time;
    const char* date;
  } cases[] = {
      {"Etc/GMT-1", utc(2025, 1, 31, 23, 59, 59), "00:59:59", "2025-02-01"},  // one hour east of UTC
      {"Etc/GMT+5", utc(2025, 3, 1, 2, 0, 0), "21:00:00", "2025-02-28"},
      // Sao Paulo's clocks went forward at local midnight of 4 November 2018
      {"America/Sao_Paulo", utc(2018, 11, 4, 2, 30, 0), "23:30:00", "2018-11-03"},
      {"America/Sao_Paulo", utc(2018, 11, 4, 3, 30, 0), "01:30:00", "2018-11-04"},
      // and Havana's went back at 01:00 to 00:00 on the same day: both 00:30s are that day
      {"America/Havana", utc(2018, 11, 4, 4, 30, 0), "00:30:00", "2018-11-04"},
      {"America/Havana", utc(2018, 11, 4, 5, 30, 0), "00:30:00", "2018-11-04"},
  };
  for (const auto& c : cases) {
    ScopedEnv tz("TZ", c.tz);
    Trade t = sample();
    t.entry_ts = c.entry;
    EXPECT_EQ(label::trade_label(t), std::string("MNQ | long | +12.5 pts | ") + c.time) << c.tz;
    auto stem = label::clip_stem(t);
    EXPECT_EQ(*stem.begin(), c.date) << c.tz;
    std::string hhmmss = std::string(c.time).substr(0, 2) + std::string(c.time).substr(3, 2) +
                         std::string(c.time).substr(6, 2);
    EXPECT_EQ(stem.filename(), "long_+12.5pts_" + hhmmss + "_ab12cd34");
  }
}

TEST(Label, TailComesFromTheSafeId) {
  struct Case {
    const char* id;
    const char* tail;
  } cases[] = {
      {"ab12cd34", "ab12cd34"},             // exactly 8
      {"abc", "abc"},                       // shorter: whole
      {"", "x"},                            // empty id: its safe form
      {"0123456789abcdef...", "89abcdef"},  // trailing dots go before the tail is taken
      {"trade/2025:01:31", "25-01-31"},
      {"idé", "id-"},
      {"..", "x"},
  };
  ScopedEnv tz("TZ", "UTC");
  for (const auto& c : cases) {
    Trade t = sample();
    t.id = c.id;
    EXPECT_EQ(label::clip_stem(t).filename(), std::string("long_+12.5pts_093015_") + c.tail) << c.id;
  }
}

TEST(Label, SafeFileComponent) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Ab9+-._", "Ab9+-._"},
      {"a b", "a-b"},
      {"a/b\\c:d", "a-b-c-d"},
      {"é", "-"},  // two bytes, one character
      {"日本", "--"},
      {"\xF0\x9F\x98\x80", "-"},  // four bytes
      {"tab\there\n", "tab-here-"},
      {"...", "x"},
      {".", "x"},
      {"..", "x"},
      {"", "x"},
      {".hidden", ".hidden"},  // leading dots stay
      {"name...", "name"},
      {"a. .", "a.-"},  // the blank became "-" before the trim
      {"x--", "x--"},   // runs are not merged
  };
  for (const auto& c : cases)
    EXPECT_EQ(label::safe_file_component(c.in), c.out) << c.in;
}
