#include "tradovate_connector/symbol/symbol.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tradovate_connector::symbol {
namespace {

TEST(Normalize, Table) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"ESZ4", "ES 12-4"},
      {"MNQH5", "MNQ 03-5"},
      {"NQU24", "NQ 09-24"},
      {"6EM5", "6E 06-5"},
      {"esz4", "es 12-4"},
      {"ESF2025", "ES 01-2025"},
      {"ESZ4 ", "ES 12-4"},
      {"\xC2\xA0"
       "ESZ4\xE3\x80\x80",
       "ES 12-4"},  // no-break and ideographic spaces
      {"CME.ESZ4", "ES 12-4"},
      {"ESZ4.CME", "ES 12-4"},
      {"A.ESZ4.B", "ES 12-4"},
      {"ES", "ES"},
      {"ESZ", "ESZ"},
      {"ES4", "ES4"},
      {"ESI4", "ESI4"},
      {"Z4", "Z4"},
      {"", ""},
      {"   ", "   "},
      {" ES ", " ES "},
      {".", "."},
      {"ESZ4.", "ES 12-4"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(normalize(c.in), c.out) << "[" << c.in << "]";
}

}  // namespace
}  // namespace tradovate_connector::symbol
