#include "tradovate_connector/runtime/durations.hpp"

#include <gtest/gtest.h>

#include "tradovate_connector/types.hpp"

namespace tradovate_connector::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Durations, FewestDecimals) {
  EXPECT_EQ(duration_text(30s), "30s");
  EXPECT_EQ(duration_text(1500ms), "1.5s");
  EXPECT_EQ(duration_text(1s), "1s");
  EXPECT_EQ(duration_text(250ms), "250ms");
  EXPECT_EQ(duration_text(500us), "0.5ms");
  EXPECT_EQ(duration_text(0ns), "0ms");
  EXPECT_EQ(duration_text(1000000001ns), "1.000000001s");
}

TEST(TokenErrors, TextForms) {
  EXPECT_EQ((TokenError{TokenError::Kind::Transient, "x", {}}).text(), "transient auth failure: x");
  EXPECT_EQ((TokenError{TokenError::Kind::Penalty, {}, 30s}).text(), "auth penalty; retry after 30s");
  EXPECT_EQ((TokenError{TokenError::Kind::Penalty, {}, 1500ms}).text(), "auth penalty; retry after 1.5s");
  EXPECT_EQ((TokenError{TokenError::Kind::Terminal, "x", {}}).text(), "terminal auth failure: x");
}

}  // namespace
}  // namespace tradovate_connector::runtime
