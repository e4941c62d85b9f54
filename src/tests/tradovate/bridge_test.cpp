#include "tradovate/bridge.hpp"

#include <gtest/gtest.h>

#include "velto_testing/temp_dir.hpp"

namespace {

using app::tradovate::BridgeTokens;
using app::tradovate::parse_token_response;
namespace vj = velto_json;

constexpr std::int64_t kNow = 1'700'000'000;

TEST(PercentEncode, KeepsUnreservedBytesAndWritesUpperCaseHex) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"0f8c2a1e-5b6d-4c3e-9a7b-112233445566", "0f8c2a1e-5b6d-4c3e-9a7b-112233445566"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b&c=d/?", "a%20b%26c%3Dd%2F%3F"},
      {"\xC3\xA9", "%C3%A9"},
      {std::string("\0\xff", 2), "%00%FF"},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(app::tradovate::percent_encode(c.in), c.out) << c.in;
}

TEST(ParseTokenResponse, ReadsOnlyTheThreeMembersByTheirTypes) {
  struct Case {
    std::string json;
    std::optional<BridgeTokens> want;
  } cases[] = {
      {R"({"access_token":"a"})", BridgeTokens{"a", std::nullopt, std::nullopt}},
      {R"({"access_token":"a","refresh_token":"r","expires_in":3600,"other":1})",
       BridgeTokens{"a", "r", kNow + 3600}},
      {R"({"access_token":"a","refresh_token":null})", BridgeTokens{"a", std::nullopt, std::nullopt}},
      {R"({"access_token":"a","refresh_token":5})", BridgeTokens{"a", std::nullopt, std::nullopt}},
      {R"({"access_token":"a","refresh_token":""})", BridgeTokens{"a", "", std::nullopt}},
      {R"({"access_token":"a","expires_in":3600.0})", BridgeTokens{"a", std::nullopt, std::nullopt}},
      {R"({"access_token":"a","expires_in":1e3})", BridgeTokens{"a", std::nullopt, std::nullopt}},
      {R"({"access_token":"a","expires_in":"60"})", BridgeTokens{"a", std::nullopt, std::nullopt}},
      {R"({"access_token":"a","expires_in":null})", BridgeTokens{"a", std::nullopt, std::nullopt}},
      {R"({"access_token":"a","expires_in":-5})", BridgeTokens{"a", std::nullopt, kNow - 5}},
      {R"({"access_token":"a","expires_in":0})", BridgeTokens{"a", std::nullopt, kNow}},
      {R"({"access_token":"a","expires_in":9223372036854775807})",
       BridgeTokens{"a", std::nullopt, std::numeric_limits<std::int64_t>::max()}},
      {R"({"access_token":"a","expires_in":9223372036854775808})",
       BridgeTokens{"a", std::nullopt, std::nullopt}},
      {R"({"access_token":""})", BridgeTokens{"", std::nullopt, std::nullopt}},
      {R"({"access_token":5})", std::nullopt},
      {R"({"access_token":null})", std::nullopt},
      {R"({"refresh_token":"r"})", std::nullopt},
      {R"([{"access_token":"a"}])", std::nullopt},
      {R"("a")", std::nullopt},
  };
  for (const auto& c : cases) {
    auto value = vj::parse_value(c.json);
    ASSERT_TRUE(value) << c.json;
    EXPECT_EQ(parse_token_response(*value, kNow), c.want) << c.json;
  }
}

TEST(BridgeBaseUrl, TakesTheVariableVerbatimElseTheBuiltInHttpsBase) {
  {
    velto_testing::ScopedEnv env("VELTO_BRIDGE_URL", std::nullopt);
    const std::string base = app::tradovate::bridge_base_url();
    EXPECT_TRUE(base.starts_with("https://")) << base;
    EXPECT_FALSE(base.ends_with("/")) << base;
    EXPECT_EQ(app::tradovate::bridge_request_base(), base);
  }
  for (std::string set : {"https://b.example/", " https://b.example", "", "http://127.0.0.1:9"}) {
    velto_testing::ScopedEnv env("VELTO_BRIDGE_URL", set);
    EXPECT_EQ(app::tradovate::bridge_base_url(), set);
    auto request_base = app::tradovate::bridge_request_base();
    if (set.starts_with("https://")) {
      EXPECT_EQ(request_base, set);
    } else {
      ASSERT_FALSE(request_base) << set;
      EXPECT_EQ(request_base.error().message(), "bridge URL must use https");
    }
  }
}

TEST(VeltoTokenSlot, AnEmptyTextIsNotAnEmptySlot) {
  app::tradovate::VeltoTokenSlot slot;
  EXPECT_EQ(slot.get(), std::nullopt);
  slot.set(std::string());
  EXPECT_EQ(slot.get(), std::optional<std::string>(""));
  slot.set(std::nullopt);
  EXPECT_EQ(slot.get(), std::nullopt);
}

}  // namespace
