// The credential commands through the door, and the Tradovate link records, over the real
// Secret Service of the test's own.
#include <gtest/gtest.h>

#include "commands/credentials.hpp"
#include "commands/door_support.hpp"
#include "keyring.hpp"
#include "secret/secret.hpp"
#include "shell/runtime/runtime.hpp"
#include "tradovate/link_settings.hpp"
#include "tradovate/tokens.hpp"
#include "velto_log/log.hpp"

namespace {

namespace secret = app::secret;
namespace tradovate = app::tradovate;

constexpr std::string_view kStagingWarning =
    "tradovate: stored environment was Staging, which has no OAuth registration — falling back to Demo";

class Credentials : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { secret_test::Keyring::instance(); }
  void SetUp() override {
    app::commands::bind_credential_commands(*h.door, pool);
    for (std::string_view key : {"tradovate.oauth", "tradovate.settings", "sb-x-auth-token"})
      ASSERT_TRUE(secret::delete_blocking(key));
  }
  std::string stored(std::string_view key) {
    auto v = secret::read_blocking(key);
    if (!v) return "error " + v.error().message();
    return v->value_or("<none>");
  }
  const secret_test::Keyring& keyring = secret_test::Keyring::instance();
  shell::runtime::BlockingPool pool;
  door_support::Harness h;
};

TEST_F(Credentials, ThePageReachesOnlyItsOwnSignInEntries) {
  ASSERT_TRUE(secret::write_blocking("tradovate.oauth", R"({"access_token":"t"})"));
  struct Case {
    const char* command;
    const char* args;
  };
  const Case calls[] = {
      {"secret_get", R"({"key":"tradovate.oauth"})"},
      {"secret_set", R"({"key":"tradovate.oauth","value":"x"})"},
      {"secret_delete", R"({"key":"tradovate.oauth"})"},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.command);
    auto out = h.call(c.command, c.args);
    EXPECT_EQ(out->rejected, "secret tradovate.oauth is not available to the web interface");
  }
  EXPECT_EQ(stored("tradovate.oauth"), R"({"access_token":"t"})");

  const std::pair<const char*, bool> keys[] = {
      {"sb-x-auth-token", true},
      {"sb-x-auth-token-code-verifier", true},
      {"tradovate.settings", false},
      {"sb-x-auth-token-extra", false},
      {"x-auth-token", false},
      {"SB-x-auth-token", false},
      {"sb-x-auth-token-code-verifierx", false},
  };
  for (const auto& [key, allowed] : keys)
    EXPECT_EQ(app::commands::page_may_use_secret(key), allowed) << key;
}

TEST_F(Credentials, APageEntryRoundTrips) {
  EXPECT_EQ(h.call("secret_get", R"({"key":"sb-x-auth-token"})")->resolved, "null");
  const std::string session = "{\"access_token\":\"\xC3\xA9" + std::string(3000, 'a') + "\"}";
  std::string args = R"({"key":"sb-x-auth-token","value":)";
  velto_json::write_string(args, session);
  args += "}";
  EXPECT_EQ(h.call("secret_set", args)->resolved, "null");
  EXPECT_EQ(keyring.lookup("sb-x-auth-token#meta"), "3");
  std::string expected;
  velto_json::write_string(expected, session);
  EXPECT_EQ(h.call("secret_get", R"({"key":"sb-x-auth-token"})")->resolved, expected);
  EXPECT_EQ(h.call("secret_delete", R"({"key":"sb-x-auth-token"})")->resolved, "null");
  EXPECT_EQ(h.call("secret_get", R"({"key":"sb-x-auth-token"})")->resolved, "null");
  EXPECT_FALSE(keyring.lookup("sb-x-auth-token#0"));
}

TEST_F(Credentials, SettingsReadAsTheDefaultsUnlessAUsableRecordIsStored) {
  const std::string defaults = R"({"enabled":false,"environment":"demo","accounts":[]})";
  EXPECT_EQ(h.call("tradovate_get_settings", "{}")->resolved, defaults);
  for (const char* bad : {R"({"enabled":true,"environment":"live"})", "not json",
                          R"({"enabled":true,"environment":"live","accounts":[],"enabled":false})",
                          R"({"enabled":true,"environment":"Live","accounts":[]})"}) {
    ASSERT_TRUE(secret::write_blocking("tradovate.settings", bad));
    EXPECT_EQ(h.call("tradovate_get_settings", "{}")->resolved, defaults) << bad;
  }
}

TEST_F(Credentials, SettingsAreStoredCompactlyAsSent) {
  auto out = h.call("tradovate_set_settings",
                    R"({"settings":{"accounts":["A1","A2"],"environment":"live","x":1,"enabled":true}})");
  EXPECT_EQ(out->resolved, "null");
  const std::string stored_text = R"({"enabled":true,"environment":"live","accounts":["A1","A2"]})";
  EXPECT_EQ(stored("tradovate.settings"), stored_text);
  EXPECT_EQ(h.call("tradovate_get_settings", "{}")->resolved, stored_text);
}

TEST_F(Credentials, StagingIsStoredButAnsweredAsDemoWithAWarningAtEveryRead) {
  velto_log::testing::Capture logs;
  ASSERT_EQ(h.call("tradovate_set_settings",
                   R"({"settings":{"enabled":true,"environment":"staging","accounts":["A"]}})")
                ->resolved,
            "null");
  EXPECT_TRUE(logs.messages(velto_log::Level::Warn).empty());
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(h.call("tradovate_get_settings", "{}")->resolved,
              R"({"enabled":true,"environment":"demo","accounts":["A"]})");
  EXPECT_EQ(logs.messages(velto_log::Level::Warn), std::vector<std::string>(2, std::string(kStagingWarning)));
  EXPECT_EQ(stored("tradovate.settings"), R"({"enabled":true,"environment":"staging","accounts":["A"]})");
}

TEST_F(Credentials, BadSettingsArgumentsAreRefusedAndNothingIsStored) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"settings":{"environment":"demo","accounts":[]}})",
       "invalid args `settings` for command `tradovate_set_settings`: missing field `enabled`"},
      {R"({"settings":{"enabled":true,"environment":"Live","accounts":[]}})",
       "invalid args `settings` for command `tradovate_set_settings`: unknown variant `Live`, expected one "
       "of "
       "`demo`, `live`, `staging`"},
  };
  for (const auto& [args, text] : cases) {
    auto out = h.call("tradovate_set_settings", args);
    EXPECT_EQ(out->rejected, text) << args;
  }
  EXPECT_EQ(stored("tradovate.settings"), "<none>");
}

TEST_F(Credentials, TokensAreStoredWithEveryKeyAndReadLeniently) {
  ASSERT_TRUE(tradovate::save_tokens(
      {.access_token = "a", .refresh_token = std::nullopt, .expires_at = std::nullopt}));
  EXPECT_EQ(stored("tradovate.oauth"), R"({"access_token":"a","refresh_token":null,"expires_at":null})");
  EXPECT_EQ(tradovate::load_tokens(), (tradovate::OauthTokens{"a", std::nullopt, std::nullopt}));
  ASSERT_TRUE(tradovate::save_tokens({"a", "r", -5}));
  EXPECT_EQ(stored("tradovate.oauth"), R"({"access_token":"a","refresh_token":"r","expires_at":-5})");

  const std::pair<const char*, std::optional<tradovate::OauthTokens>> texts[] = {
      {R"({"access_token":"a"})", tradovate::OauthTokens{"a", std::nullopt, std::nullopt}},
      {R"({"x":[1],"expires_at":9223372036854775807,"access_token":"a"})",
       tradovate::OauthTokens{"a", std::nullopt, INT64_MAX}},
      {R"({"access_token":"a","expires_at":1.5})", std::nullopt},
      {R"({"access_token":"a","expires_at":9223372036854775808})", std::nullopt},
      {R"({"access_token":"a","refresh_token":1})", std::nullopt},
      {R"({"access_token":"a","access_token":"b"})", std::nullopt},
      {R"({"refresh_token":"r"})", std::nullopt},
      {R"({"access_token":"a"} x)", std::nullopt},
  };
  for (const auto& [text, tokens] : texts) {
    ASSERT_TRUE(secret::write_blocking("tradovate.oauth", text));
    EXPECT_EQ(tradovate::load_tokens(), tokens) << text;
    EXPECT_TRUE(tradovate::tokens_stored());
  }
}

TEST_F(Credentials, DisconnectForgetsTheTokensAndKeepsTheSettings) {
  EXPECT_EQ(h.call("tradovate_disconnect", "{}")->resolved, "null");
  ASSERT_TRUE(tradovate::save_tokens({"a", "r", 1}));
  ASSERT_TRUE(tradovate::save_settings(
      {.enabled = true, .environment = tradovate::Environment::Live, .accounts = {}}));
  EXPECT_EQ(h.call("tradovate_disconnect", "{}")->resolved, "null");
  EXPECT_EQ(tradovate::load_tokens(), std::nullopt);
  EXPECT_FALSE(tradovate::tokens_stored());
  EXPECT_FALSE(keyring.lookup("tradovate.oauth#meta"));
  EXPECT_EQ(stored("tradovate.settings"), R"({"enabled":true,"environment":"live","accounts":[]})");
}

TEST_F(Credentials, AStoreFailureReachesThePageAsItsText) {
  // A meta entry that holds no count makes every read of the key fail.
  keyring.store("tradovate.settings#meta", "x");
  EXPECT_EQ(h.call("tradovate_get_settings", "{}")->rejected, "corrupt secret meta");
  keyring.store("sb-x-auth-token#meta", "2");
  keyring.store("sb-x-auth-token#0", "a");
  EXPECT_EQ(h.call("secret_get", R"({"key":"sb-x-auth-token"})")->rejected,
            "secret sb-x-auth-token: missing chunk 1");
}

}  // namespace
