#include <gtest/gtest.h>

#include <cerrno>

#include "velto_base/error.hpp"

using velto_base::Error;
using velto_base::Result;
using velto_base::Status;

namespace {

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return velto_base::fail("not a digit", 7, velto_base::ErrorDomain::Kind);
  return c - '0';
}

Result<int> sum_digits(std::string_view s) {
  int total = 0;
  for (char c : s)
    total += VELTO_TRY_CTX(parse_digit(c), "read digit");
  return total;
}

Status check_all(std::string_view s) {
  VELTO_TRY(sum_digits(s));
  return {};
}

}  // namespace

TEST(Error, DisplayIsOutermostAndChainJoinsAll) {
  Error e = Error("unable to open").context("open sqlite").context("initialize Velto core");
  EXPECT_EQ(e.message(), "initialize Velto core");
  EXPECT_EQ(e.chain(), "initialize Velto core: open sqlite: unable to open");
  EXPECT_EQ(e.causes(), "open sqlite: unable to open");
  EXPECT_EQ(e.root_cause(), "unable to open");
  EXPECT_EQ(fmt::format("{}", e), "initialize Velto core");
  EXPECT_EQ(fmt::format("{:#}", e), "initialize Velto core: open sqlite: unable to open");
}

TEST(Error, TryPropagatesWithContextAndKeepsTheCode) {
  EXPECT_EQ(sum_digits("123").value(), 6);
  auto bad = sum_digits("1x3");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().chain(), "read digit: not a digit");
  EXPECT_EQ(bad.error().code(), 7);
  auto st = check_all("9a");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "read digit");
  EXPECT_TRUE(check_all("42").has_value());
}

TEST(Error, ErrnoErrorNamesTheStepAndTheReason) {
  Error e = velto_base::errno_error("open /x", ENOENT);
  EXPECT_EQ(e.message(), "open /x: No such file or directory");
  EXPECT_EQ(e.code(), ENOENT);
}
