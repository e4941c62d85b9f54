// The token provider and the account list against a fake bridge and fake Tradovate REST servers
// over HTTPS with the test CA, storing into the real Secret Service of the test's own.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "commands/account_link.hpp"
#include "commands/credentials.hpp"
#include "commands/door_support.hpp"
#include "keyring.hpp"
#include "secret/secret.hpp"
#include "shell/runtime/runtime.hpp"
#include "tradovate/account_list.hpp"
#include "tradovate/link_settings.hpp"
#include "tradovate/token_provider.hpp"
#include "tradovate/tokens.hpp"
#include "velto_log/log.hpp"
#include "velto_testing/http_server.hpp"
#include "velto_testing/temp_dir.hpp"
#include "velto_testing/test_ca.hpp"

namespace {

namespace asio = boost::asio;
namespace secret = app::secret;
namespace tradovate = app::tradovate;
using velto_testing::Reply;
using ErrorKind = tradovate::TokenError::Kind;
using TokenAnswer = std::expected<std::string, tradovate::TokenError>;

constexpr std::int64_t kNow = 1'700'000'000;
constexpr std::string_view kExpiredNoRefresh =
    "Tradovate access expired and no refresh token was issued — reconnect Tradovate on the Integrations tab.";
constexpr std::string_view kRefused =
    "Tradovate refused the saved Tradovate connection — reconnect Tradovate on the Integrations tab.";

std::string stored(std::string_view key) {
  auto v = secret::read_blocking(key);
  if (!v) return "error " + v.error().message();
  return v->value_or("<none>");
}

class Bridge : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { secret_test::Keyring::instance(); }
  void SetUp() override {
    ASSERT_TRUE(secret::delete_blocking("tradovate.oauth"));
    ASSERT_TRUE(secret::delete_blocking("tradovate.settings"));
    slot.set("velto-token");
  }
  tradovate::TokenProviderConfig config() {
    tradovate::TokenProviderConfig c;
    c.extra_ca_file = ca.ca_file;
    c.now = [] { return kNow; };
    c.slot = &slot;
    return c;
  }
  std::shared_ptr<tradovate::TokenProvider> provider(tradovate::OauthTokens tokens) {
    return tradovate::new_token_provider(std::move(tokens), pool.get_executor(), config());
  }
  std::future<TokenAnswer> ask(const std::shared_ptr<tradovate::TokenProvider>& p) {
    return asio::co_spawn(
        pool, [p]() { return p->access_token(); }, asio::use_future);
  }
  TokenAnswer get(const std::shared_ptr<tradovate::TokenProvider>& p) { return ask(p).get(); }
  void invalidate(const std::shared_ptr<tradovate::TokenProvider>& p) {
    asio::co_spawn(
        pool, [p]() { return p->invalidate(); }, asio::use_future)
        .get();
  }

  velto_testing::TempDir dir;
  velto_testing::TestCa ca = velto_testing::make_test_ca(dir.path());
  velto_testing::HttpServer bridge{ca};
  velto_testing::ScopedEnv base{"VELTO_BRIDGE_URL", bridge.base_url()};
  tradovate::VeltoTokenSlot slot;
  asio::thread_pool pool{4};
};

TEST_F(Bridge, RefreshesFrom900SecondsBeforeExpiryAndKeepsTheOldRefreshToken) {
  bridge.answer_all(Reply::json(200, R"({"access_token":"new","expires_in":3600})"));
  struct Case {
    std::int64_t expires_at;
    bool refreshes;
  } cases[] = {{kNow + 901, false}, {kNow + 900, true}, {kNow - 10, true}, {INT64_MIN + 5, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expires_at);
    ASSERT_TRUE(secret::delete_blocking("tradovate.oauth"));
    const std::size_t before = bridge.count();
    velto_log::testing::Capture logs;
    auto p = provider({"old", "refresh-1", c.expires_at});
    EXPECT_EQ(get(p), c.refreshes ? "new" : "old");
    EXPECT_EQ(bridge.count() - before, c.refreshes ? 1u : 0u);
    EXPECT_EQ(logs.contains(velto_log::Level::Info, "tradovate: refreshed the access token"), c.refreshes);
    if (!c.refreshes) {
      EXPECT_EQ(stored("tradovate.oauth"), "<none>");
      continue;
    }
    const auto request = bridge.requests().back();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/tradovate/oauth/refresh");
    EXPECT_EQ(request.header("Authorization"), "Bearer velto-token");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.body, R"({"refresh_token":"refresh-1"})");
    EXPECT_EQ(stored("tradovate.oauth"),
              tradovate::to_json(tradovate::OauthTokens{"new", "refresh-1", kNow + 3600}));
    // The new expiry is an hour away: the next call sends nothing.
    EXPECT_EQ(get(p), "new");
    EXPECT_EQ(bridge.count() - before, 1u);
  }
}

TEST_F(Bridge, WithoutExpiryOnlyAnInvalidateMakesARefreshDue) {
  bridge.answer_all(Reply::json(200, R"({"access_token":"new","refresh_token":"refresh-2"})"));
  auto p = provider({"old", "refresh-1", std::nullopt});
  EXPECT_EQ(get(p), "old");
  EXPECT_EQ(get(p), "old");
  EXPECT_EQ(bridge.count(), 0u);
  invalidate(p);
  EXPECT_EQ(get(p), "new");
  EXPECT_EQ(bridge.count(), 1u);
  // An answer without a lifetime leaves the new tokens without expiry.
  EXPECT_EQ(stored("tradovate.oauth"),
            tradovate::to_json(tradovate::OauthTokens{"new", "refresh-2", std::nullopt}));
  EXPECT_EQ(get(p), "new");
  EXPECT_EQ(bridge.count(), 1u);

  auto no_refresh = provider({"old", std::nullopt, std::nullopt});
  invalidate(no_refresh);
  EXPECT_EQ(get(no_refresh),
            std::unexpected(tradovate::TokenError{ErrorKind::Terminal, std::string(kExpiredNoRefresh), {}}));
  EXPECT_EQ(bridge.count(), 1u);
}

TEST_F(Bridge, FailuresAreSortedAndStoreNothing) {
  const std::string before = R"({"access_token":"old","refresh_token":"refresh-1","expires_at":1})";
  struct Case {
    std::string name;
    Reply reply;
    ErrorKind kind;
    std::string text;  // a prefix when `prefix`
    bool prefix = false;
  } cases[] = {
      {"401", Reply::json(401, R"({"access_token":"x"})"), ErrorKind::Terminal, std::string(kRefused)},
      {"500 with a token", Reply::json(500, R"({"access_token":"x","expires_in":60})"), ErrorKind::Transient,
       "bridge refresh returned 500 Internal Server Error"},
      {"302", Reply::json(302, R"({"access_token":"x"})"), ErrorKind::Transient,
       "bridge refresh returned 302 Found"},
      {"200 html", Reply::text(200, "<html>oops</html>", "text/html"), ErrorKind::Transient,
       "unreadable refresh response: ", true},
      {"200 broken body", Reply::truncated(200, R"({"access_token":)"), ErrorKind::Transient,
       "unreadable refresh response: ", true},
      {"200 without a token", Reply::json(200, R"({"refresh_token":"r"})"), ErrorKind::Transient,
       "refresh response carried no token"},
      {"200 array", Reply::json(200, R"([{"access_token":"x"}])"), ErrorKind::Transient,
       "refresh response carried no token"},
      {"no answer", Reply::close(), ErrorKind::Transient, "bridge refresh failed: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(secret::write_blocking("tradovate.oauth", before));
    bridge.answer_all(c.reply);
    auto p = provider({"old", "refresh-1", 1});
    auto answer = get(p);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, c.kind);
    if (c.prefix) {
      EXPECT_TRUE(answer.error().detail.starts_with(c.text)) << answer.error().detail;
      EXPECT_GT(answer.error().detail.size(), c.text.size());
    } else {
      EXPECT_EQ(answer.error().detail, c.text);
    }
    EXPECT_EQ(stored("tradovate.oauth"), before);
  }

  // An empty slot sends nothing; an empty text in it is still a token.
  const std::size_t sent = bridge.count();
  slot.set(std::nullopt);
  EXPECT_EQ(get(provider({"old", "refresh-1", 1})),
            std::unexpected(tradovate::TokenError{ErrorKind::Transient, "not signed in to Velto yet", {}}));
  EXPECT_EQ(bridge.count(), sent);
  slot.set("");
  bridge.answer_all(Reply::json(200, R"({"access_token":"new"})"));
  EXPECT_EQ(get(provider({"old", "refresh-1", 1})), "new");
  EXPECT_EQ(bridge.count(), sent + 1);
  EXPECT_TRUE(bridge.requests().back().header("Authorization").value_or("").starts_with("Bearer"));
}

TEST_F(Bridge, ConcurrentCallersShareOneRefresh) {
  Reply slow = Reply::json(200, R"({"access_token":"new","expires_in":3600})");
  slow.delay = std::chrono::milliseconds(300);
  bridge.answer_all(slow);
  auto p = provider({"old", "refresh-1", kNow});
  std::vector<std::future<TokenAnswer>> calls;
  for (int i = 0; i < 4; ++i)
    calls.push_back(ask(p));
  for (auto& call : calls)
    EXPECT_EQ(call.get(), "new");
  EXPECT_EQ(bridge.count(), 1u);
}

TEST_F(Bridge, ADisconnectDuringARefreshLeavesNothingStored) {
  Reply slow = Reply::json(200, R"({"access_token":"new","expires_in":3600})");
  slow.delay = std::chrono::milliseconds(400);
  bridge.answer_all(slow);
  shell::runtime::BlockingPool pool;
  door_support::Harness h;
  app::commands::bind_credential_commands(*h.door, pool);
  ASSERT_TRUE(tradovate::save_tokens({"old", "refresh-1", kNow}));
  auto p = provider({"old", "refresh-1", kNow});
  auto call = ask(p);
  ASSERT_TRUE(bridge.wait_for(1, std::chrono::seconds(5)));
  EXPECT_EQ(h.call("tradovate_disconnect", "{}")->resolved, "null");
  EXPECT_EQ(call.get(), "new");  // the provider goes on with what it holds
  EXPECT_EQ(stored("tradovate.oauth"), "<none>");

  // A refresh begun after the disconnect stores again.
  invalidate(p);
  EXPECT_EQ(get(p), "new");
  EXPECT_NE(stored("tradovate.oauth"), "<none>");
}

TEST_F(Bridge, StatusIsAuthorizedForAnyStoredTokenText) {
  shell::runtime::BlockingPool pool;
  door_support::Harness h;
  app::commands::bind_credential_commands(*h.door, pool);
  const auto status = [&] { return h.call("tradovate_status", "{}")->resolved.value_or("rejected"); };
  EXPECT_EQ(status(), R"({"connected":false,"authorized":false,"error":null,"marketData":null})");
  ASSERT_TRUE(secret::write_blocking("tradovate.oauth", "not json"));
  EXPECT_EQ(status(), R"({"connected":false,"authorized":true,"error":null,"marketData":null})");
  // A meta entry without a count makes every read fail: not authorised, and no failure.
  secret_test::Keyring::instance().clear("tradovate.oauth");
  secret_test::Keyring::instance().store("tradovate.oauth#meta", "x");
  EXPECT_EQ(status(), R"({"connected":false,"authorized":false,"error":null,"marketData":null})");
  secret_test::Keyring::instance().clear("tradovate.oauth#meta");
}

// The account list: one fake REST server per environment.
class Accounts : public Bridge {
 protected:
  void SetUp() override {
    Bridge::SetUp();
    ASSERT_TRUE(tradovate::save_tokens({"tv-token", "refresh-1", kNow + 3600}));
    for (auto* s : {&demo, &live, &staging})
      s->answer_all(Reply::json(200, "[]"));
  }
  void environment(tradovate::Environment env) {
    ASSERT_TRUE(tradovate::save_settings({.enabled = true, .environment = env, .accounts = {}}));
  }
  velto_base::Result<std::vector<std::string>> list() {
    tradovate::AccountListConfig c;
    c.rest_url = [this](tradovate::Environment env) {
      if (dead) return std::string("https://127.0.0.1:1");
      switch (env) {
        case tradovate::Environment::Live:
          return live.base_url();
        case tradovate::Environment::Staging:
          return staging.base_url();
        case tradovate::Environment::Demo:
          break;
      }
      return demo.base_url();
    };
    c.extra_ca_file = ca.ca_file;
    c.tokens = config();
    return tradovate::list_accounts(c);
  }
  velto_testing::HttpServer demo{ca}, live{ca}, staging{ca};
  bool dead = false;
};

using Names = std::vector<std::string>;

TEST_F(Accounts, KeepsTheSelectableNamesOfTheStoredEnvironment) {
  demo.answer_all(Reply::json(
      200, R"([{"name":"A1"},{"name":"A2","active":false},{"name":"A3","archived":true},5,{"name":7},)"
           R"({"name":"A4","active":"yes","archived":null},{"name":""},{"name":"A1"}])"));
  EXPECT_EQ(list(), (Names{"A1", "A4", "", "A1"}));
  ASSERT_EQ(demo.count(), 1u);
  EXPECT_EQ(demo.requests()[0].method, "GET");
  EXPECT_EQ(demo.requests()[0].target, "/v1/account/list");
  EXPECT_EQ(demo.requests()[0].header("Authorization"), "Bearer tv-token");
  EXPECT_EQ(live.count() + staging.count() + bridge.count(), 0u);

  environment(tradovate::Environment::Live);
  live.answer_all(Reply::json(401, R"([{"name":"L1"}])"));  // names win over the status
  EXPECT_EQ(list(), (Names{"L1"}));
}

TEST_F(Accounts, AnswersWithoutNamesFailOrProbeTheOtherEnvironment) {
  struct Case {
    std::string name;
    tradovate::Environment env;
    Reply own, other;
    std::string error;  // empty: answers []
    bool prefix = false;
  } cases[] = {
      {"401 empty", tradovate::Environment::Demo, Reply::json(401, "[]"), Reply::json(200, "[]"),
       "Tradovate returned 401 Unauthorized for the account list"},
      {"502 html", tradovate::Environment::Demo, Reply::text(502, "<html>bad gateway</html>", "text/html"),
       Reply::json(200, "[]"), "error decoding response body: ", true},
      {"live empty, demo two", tradovate::Environment::Live, Reply::json(200, "[]"),
       Reply::json(200, R"([{"name":"D1"},{"name":"D2"},{"name":"D3","archived":true}])"),
       "No accounts on this environment, but 2 of yours are on Demo. Disconnect, switch Environment to Demo, "
       "and reconnect."},
      {"demo empty, live one", tradovate::Environment::Demo, Reply::json(200, R"({"not":"a list"})"),
       Reply::json(403, R"([{"name":"L1"}])"),
       "No accounts on this environment, but 1 of yours are on Live. Disconnect, switch Environment to Live, "
       "and reconnect."},
      {"neither", tradovate::Environment::Staging, Reply::json(200, "[]"), Reply::text(200, "<html/>"), ""},
      {"probe fails", tradovate::Environment::Demo, Reply::json(200, "[]"), Reply::close(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    environment(c.env);
    const bool live_own = c.env == tradovate::Environment::Live;
    auto& own = live_own ? live : c.env == tradovate::Environment::Staging ? staging : demo;
    auto& other = live_own ? demo : live;
    own.answer_all(c.own);
    other.answer_all(c.other);
    const std::size_t own_before = own.count(), other_before = other.count();
    velto_log::testing::Capture logs;
    auto names = list();
    EXPECT_EQ(own.count() - own_before, 1u);
    if (c.error.empty()) {
      EXPECT_EQ(names, Names{});
      EXPECT_TRUE(logs.contains(velto_log::Level::Warn,
                                c.name == "probe fails"
                                    ? "tradovate: cross-estate probe failed"
                                    : "tradovate: the login has no selectable accounts on either estate"));
    } else {
      ASSERT_FALSE(names);
      if (c.prefix)
        EXPECT_TRUE(names.error().message().starts_with(c.error)) << names.error().message();
      else
        EXPECT_EQ(names.error().message(), c.error);
    }
    const bool probes = c.error.empty() || c.error.starts_with("No accounts");
    EXPECT_EQ(other.count() - other_before, probes ? 1u : 0u);
    if (probes) {
      EXPECT_EQ(other.requests().back().header("Authorization"), "Bearer tv-token");
    }
  }
}

TEST_F(Accounts, NeedsTokensAndAReachableServerAndRefreshesFirst) {
  ASSERT_TRUE(tradovate::clear_tokens());
  EXPECT_EQ(list().error().message(), "Connect Tradovate first.");

  ASSERT_TRUE(tradovate::save_tokens({"tv-token", "refresh-1", kNow + 3600}));
  dead = true;
  auto unreachable = list();
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().message().starts_with("could not reach Tradovate: "))
      << unreachable.error().message();
  dead = false;

  // Near expiry: the bridge is asked first, the new token is the bearer and is stored.
  ASSERT_TRUE(tradovate::save_tokens({"tv-token", "refresh-1", kNow + 60}));
  bridge.answer_all(Reply::json(200, R"({"access_token":"tv-new","expires_in":3600})"));
  demo.answer_all(Reply::json(200, R"([{"name":"A1"}])"));
  EXPECT_EQ(list(), (Names{"A1"}));
  EXPECT_EQ(demo.requests().back().header("Authorization"), "Bearer tv-new");
  EXPECT_EQ(stored("tradovate.oauth"),
            tradovate::to_json(tradovate::OauthTokens{"tv-new", "refresh-1", kNow + 3600}));

  // A token failure is the command's failure, with the connector's display text.
  ASSERT_TRUE(tradovate::save_tokens({"tv-token", std::nullopt, kNow}));
  EXPECT_EQ(list().error().message(), "terminal auth failure: " + std::string(kExpiredNoRefresh));
}

TEST_F(Accounts, TheCommandAnswersAJsonArray) {
  door_support::Harness h;
  auto ctx = std::make_shared<app::commands::AccountLinkContext>();
  ctx->accounts.rest_url = [this](tradovate::Environment) { return demo.base_url(); };
  ctx->accounts.extra_ca_file = ca.ca_file;
  ctx->accounts.tokens = config();
  app::commands::bind_account_link_commands(*h.door, ctx);
  demo.answer_all(Reply::json(200, R"([{"name":"A \"1\""},{"name":"B"}])"));
  EXPECT_EQ(h.call("tradovate_list_accounts", "{}")->resolved, R"(["A \"1\"","B"])");
  ASSERT_TRUE(tradovate::clear_tokens());
  EXPECT_EQ(h.call("tradovate_list_accounts", "{}")->rejected, "Connect Tradovate first.");
}

}  // namespace
