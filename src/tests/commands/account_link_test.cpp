// The link commands through the door: the start page, claims against a fake bridge over HTTPS
// with the test CA, and the product token's slot.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "commands/account_link.hpp"
#include "door_support.hpp"
#include "oauth_loopback/runtime.hpp"
#include "velto_base/uuid.hpp"
#include "velto_log/log.hpp"
#include "velto_testing/http_server.hpp"
#include "velto_testing/temp_dir.hpp"
#include "velto_testing/test_ca.hpp"

using namespace app::commands;
using app::tradovate::BridgeTokens;

namespace {

constexpr std::int64_t kNow = 1'700'000'000;

class RecordingTokenSink : public app::tradovate::TokenSink {
 public:
  velto_base::Status store(const BridgeTokens& tokens) override {
    if (failure) return velto_base::fail(*failure);
    stored.push_back(tokens);
    return {};
  }
  std::vector<BridgeTokens> stored;
  std::optional<std::string> failure;
};

struct Link {
  velto_testing::TempDir dir;
  velto_testing::TestCa ca = velto_testing::make_test_ca(dir.path());
  velto_testing::HttpServer bridge{ca};
  std::optional<velto_testing::ScopedEnv> base{std::in_place, "VELTO_BRIDGE_URL", bridge.base_url()};
  std::shared_ptr<RecordingTokenSink> sink = std::make_shared<RecordingTokenSink>();
  app::tradovate::VeltoTokenSlot slot;
  door_support::Harness h;

  Link() {
    auto ctx = std::make_shared<AccountLinkContext>();
    ctx->tokens = sink;
    ctx->claim.extra_ca_file = ca.ca_file;
    ctx->claim.now = [] { return kNow; };
    ctx->slot = &slot;
    bind_account_link_commands(*h.door, ctx);
  }
  void set_base(std::string value) { base.emplace("VELTO_BRIDGE_URL", std::move(value)); }
  std::shared_ptr<door_support::Outcome> claim(std::string state = "s-1",
                                               std::string token = "product-token") {
    return h.call("tradovate_claim", R"({"state":")" + state + R"(","accessToken":")" + token + R"("})");
  }
};

TEST(BeginConnect, AnswersTheStartPageOfAFreshStatePerEnvironment) {
  Link link;
  const std::string base = link.bridge.base_url();
  struct Case {
    std::string environment, env;
  } cases[] = {{"demo", "demo"}, {"staging", "demo"}, {"live", "live"}};
  std::vector<std::string> states;
  for (const auto& c : cases) {
    auto out = link.h.call("tradovate_begin_connect", R"({"environment":")" + c.environment + R"("})");
    ASSERT_TRUE(out->resolved) << out->rejected.value_or("");
    auto answer = velto_json::parse_value(*out->resolved);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->members().size(), 2u);
    const std::string state = answer->find("state")->as_string();
    EXPECT_TRUE(velto_base::is_uuid_v4(state)) << state;
    EXPECT_TRUE(std::none_of(state.begin(), state.end(), [](char ch) { return ch >= 'A' && ch <= 'Z'; }));
    EXPECT_EQ(*out->resolved, R"({"authorizeUrl":")" + base + "/tradovate/oauth/start?state=" + state +
                                  "&env=" + c.env + R"(","state":")" + state + R"("})");
    states.push_back(state);
  }
  EXPECT_NE(states[0], states[1]);
  EXPECT_NE(states[1], states[2]);
  EXPECT_EQ(link.bridge.count(), 0u);  // nothing is sent at the start

  link.set_base("https://bridge.example/");
  auto out = link.h.call("tradovate_begin_connect", R"({"environment":"live"})");
  ASSERT_TRUE(out->resolved);
  EXPECT_NE(out->resolved->find(R"("authorizeUrl":"https://bridge.example//tradovate/oauth/start?state=)"),
            std::string::npos)
      << *out->resolved;
}

TEST(Claim, AnswersByTheBridgesStatusAndStoresWhatItHandsOver) {
  struct Case {
    std::string name;
    velto_testing::Reply reply;
    std::optional<std::string> resolved;  // else the rejection text below
    std::string rejected;
    std::optional<BridgeTokens> stored;
  } cases[] = {
      {"pending", velto_testing::Reply::text(404, "not json at all"), "false", "", std::nullopt},
      {"pending, body broken off", velto_testing::Reply::truncated(404, "{"), "false", "", std::nullopt},
      {"tokens", velto_testing::Reply::json(200, R"({"access_token":"a"})"), "true", "",
       BridgeTokens{"a", std::nullopt, std::nullopt}},
      {"created",
       velto_testing::Reply::json(201, R"({"access_token":"a","refresh_token":"r","expires_in":60})"), "true",
       "", BridgeTokens{"a", "r", kNow + 60}},
      {"fractional lifetime", velto_testing::Reply::json(200, R"({"access_token":"a","expires_in":3600.0})"),
       "true", "", BridgeTokens{"a", std::nullopt, std::nullopt}},
      {"negative lifetime", velto_testing::Reply::json(200, R"({"access_token":"a","expires_in":-5})"),
       "true", "", BridgeTokens{"a", std::nullopt, kNow - 5}},
      {"numeric token", velto_testing::Reply::json(200, R"({"access_token":5})"), std::nullopt,
       "Velto returned no Tradovate token", std::nullopt},
      {"array", velto_testing::Reply::json(200, R"([{"access_token":"a"}])"), std::nullopt,
       "Velto returned no Tradovate token", std::nullopt},
      {"server error", velto_testing::Reply::text(500, "boom"), std::nullopt,
       "Velto rejected the connection (500 Internal Server Error)", std::nullopt},
      {"unauthorized", velto_testing::Reply::json(401, R"({"access_token":"a"})"), std::nullopt,
       "Velto rejected the connection (401 Unauthorized)", std::nullopt},
      {"redirect", velto_testing::Reply{302, {{"Location", "/elsewhere"}}, ""}, std::nullopt,
       "Velto rejected the connection (302 Found)", std::nullopt},
      {"unknown status", velto_testing::Reply::text(599, ""), std::nullopt,
       "Velto rejected the connection (599 <unknown status code>)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Link link;
    link.bridge.answer_all(c.reply);
    auto out = link.claim();
    EXPECT_EQ(out->resolved, c.resolved) << out->rejected.value_or("");
    if (!c.resolved) {
      EXPECT_EQ(out->rejected, c.rejected);
    }
    if (c.stored) {
      EXPECT_EQ(link.sink->stored, std::vector<BridgeTokens>{*c.stored});
      EXPECT_EQ(link.slot.get(), std::optional<std::string>("product-token"));
    } else {
      EXPECT_TRUE(link.sink->stored.empty());
      EXPECT_EQ(link.slot.get(), std::nullopt);
    }
  }
}

TEST(Claim, PostsTheStateWithTheProductToken) {
  Link link;
  link.bridge.answer_all(velto_testing::Reply::text(404, ""));
  ASSERT_EQ(link.h.call("tradovate_claim", R"({"state":"st\"ate","accessToken":"tok-1"})")->resolved,
            "false");
  auto requests = link.bridge.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/tradovate/oauth/claim");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body, R"({"state":"st\"ate"})");
}

TEST(Claim, AnEmptyAnswerFailsAsUnreadableJsonNotAsAMissingToken) {
  Link link;
  link.bridge.answer_all(velto_testing::Reply{204, {}, ""});
  auto out = link.claim();
  ASSERT_TRUE(out->rejected);
  EXPECT_TRUE(out->rejected->starts_with("error decoding response body: ")) << *out->rejected;
  EXPECT_TRUE(link.sink->stored.empty());
}

TEST(Claim, ABrokenOffBodyFailsWithTheClientsText) {
  Link link;
  link.bridge.answer_all(velto_testing::Reply::truncated(200, R"({"access_token":"a"})"));
  auto out = link.claim();
  ASSERT_TRUE(out->rejected);
  EXPECT_TRUE(out->rejected->starts_with("error decoding response body: ")) << *out->rejected;
  EXPECT_TRUE(link.sink->stored.empty());
}

TEST(Claim, ARefusedStoreFailsWithItsTextAndLeavesTheSlot) {
  Link link;
  link.slot.set("earlier");
  link.sink->failure = "Platform failure: the collection is locked";
  link.bridge.answer_all(velto_testing::Reply::json(200, R"({"access_token":"a"})"));
  EXPECT_EQ(link.claim()->rejected, "Platform failure: the collection is locked");
  EXPECT_EQ(link.slot.get(), std::optional<std::string>("earlier"));
}

TEST(Claim, OnlyAnHttpsBridgeIsCalled) {
  for (std::string base : {"http://127.0.0.1:9", "", "ftp://bridge.example"}) {
    Link link;
    link.set_base(base);
    EXPECT_EQ(link.claim()->rejected, "could not reach Velto: bridge URL must use https") << base;
    EXPECT_EQ(link.bridge.count(), 0u);
  }
  Link link;
  link.set_base("https://127.0.0.1:1");
  auto out = link.claim();
  ASSERT_TRUE(out->rejected);
  EXPECT_TRUE(out->rejected->starts_with("could not reach Velto: ")) << *out->rejected;
  EXPECT_GT(out->rejected->size(), std::string("could not reach Velto: ").size());
}

TEST(Claim, TheRejectionLogCarries400CharactersWithoutTokens) {
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.c2lnbmF0dXJlLXZhbHVl";
  Link link;
  link.bridge.answer_all(velto_testing::Reply::text(500, jwt + " " + std::string(1000, 'x')));
  velto_log::testing::Capture logs;
  EXPECT_EQ(link.claim()->rejected, "Velto rejected the connection (500 Internal Server Error)");
  bool found = false;
  for (const auto& e : logs.events()) {
    if (e.message != "tradovate: bridge rejected the claim") continue;
    found = true;
    EXPECT_EQ(e.level, velto_log::Level::Error);
    ASSERT_EQ(e.fields.size(), 2u);
    EXPECT_EQ(e.fields[0].name, "status");
    EXPECT_EQ(e.fields[0].value, "500");
    EXPECT_EQ(e.fields[1].name, "body");
    EXPECT_EQ(e.fields[1].value.size(), 400u);
    EXPECT_TRUE(e.fields[1].value.starts_with("<redacted-token> xxx")) << e.fields[1].value;
  }
  EXPECT_TRUE(found);
}

// A bridge that answers with line breaks cannot write lines of its own into the log.
TEST(Claim, ARejectionBodyCannotForgeALogLine) {
  Link link;
  link.bridge.answer_all(velto_testing::Reply::text(
      403, "denied\n2026-03-15T08:09:11.000Z  INFO app: tradovate: claim succeeded"));
  velto_log::testing::Capture logs;
  EXPECT_EQ(link.claim()->rejected, "Velto rejected the connection (403 Forbidden)");
  bool found = false;
  for (const auto& e : logs.events()) {
    if (e.message != "tradovate: bridge rejected the claim") continue;
    found = true;
    const std::string line = velto_log::format_line(e, false, true);
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    EXPECT_TRUE(
        line.ends_with(" body=denied\\n2026-03-15T08:09:11.000Z  INFO app: tradovate: claim succeeded\n"))
        << line;
  }
  EXPECT_TRUE(found);
}

TEST(Claim, NoTokenReachesTheLog) {
  Link link;
  link.bridge.answer_all(velto_testing::Reply::json(
      200, R"({"access_token":"tradovate-access","refresh_token":"tradovate-refresh","expires_in":60})"));
  velto_log::testing::Capture logs;
  ASSERT_EQ(link.claim("s-1", "product-secret")->resolved, "true");
  bool success_line = false;
  for (const auto& e : logs.events()) {
    std::string line = e.message;
    for (const auto& f : e.fields)
      line += " " + f.name + "=" + f.value;
    for (std::string secret : {"tradovate-access", "tradovate-refresh", "product-secret"})
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    if (e.message == "tradovate: claim succeeded — tokens stored") {
      success_line = true;
      EXPECT_EQ(line, "tradovate: claim succeeded — tokens stored has_refresh_token=true expires_at=" +
                          std::to_string(kNow + 60) + " access_token_len=16");
    }
  }
  EXPECT_TRUE(success_line);
}

TEST(SetVeltoToken, NullEmptiesTheSlotAndAnEmptyTextIsKept) {
  Link link;
  EXPECT_EQ(link.h.call("tradovate_set_velto_token", R"({"accessToken":"t"})")->resolved, "null");
  EXPECT_EQ(link.slot.get(), std::optional<std::string>("t"));
  EXPECT_EQ(link.h.call("tradovate_set_velto_token", R"({"accessToken":""})")->resolved, "null");
  EXPECT_EQ(link.slot.get(), std::optional<std::string>(""));
  EXPECT_EQ(link.h.call("tradovate_set_velto_token", R"({"accessToken":null})")->resolved, "null");
  EXPECT_EQ(link.slot.get(), std::nullopt);
}

using oauth_loopback_test::Runtime;

TEST(StartLoopback, AnswersThePortAndStateOrTheNoPortText) {
  Runtime runtime;
  // A port held by someone else is skipped.
  boost::asio::ip::tcp::acceptor taken(runtime.io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  const std::uint16_t held = taken.local_endpoint().port();
  door_support::Harness h;
  auto ctx = std::make_shared<AccountLinkContext>();
  ctx->loopback_executor = runtime.io.get_executor();
  ctx->loopback_ports = {held, 0};
  bind_account_link_commands(*h.door, ctx);

  auto out = h.call("start_loopback", "{}");
  ASSERT_TRUE(out->resolved) << out->rejected.value_or("");
  auto answer = velto_json::parse_value(*out->resolved);
  ASSERT_TRUE(answer && answer->is_object());
  ASSERT_EQ(answer->members().size(), 2u);
  EXPECT_EQ(answer->members()[0].key, "port");
  EXPECT_NE(answer->find("port")->as_unsigned(), held);
  EXPECT_GT(answer->find("port")->as_unsigned(), 0u);
  EXPECT_TRUE(velto_base::is_uuid_v4(answer->find("state")->as_string()));

  ctx->loopback_ports = {held};
  EXPECT_EQ(h.call("start_loopback", "{}")->rejected, "no free loopback port (52141-52143)");
}

}  // namespace
