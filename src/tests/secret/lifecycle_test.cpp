// The Tradovate connector following recording: the link settings and tokens in the real Secret
// Service of the test's own, the endpoint file of the real local API, the connector's fake trading
// and market-data sockets over TLS with the test CA, and the bridge faked for token refreshes.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands/credentials.hpp"
#include "commands/door_support.hpp"
#include "fakes/connector_kit.hpp"
#include "fakes/log_events.hpp"
#include "keyring.hpp"
#include "local_api.hpp"
#include "secret/secret.hpp"
#include "shell/runtime/runtime.hpp"
#include "tradovate/lifecycle.hpp"
#include "tradovate/link_settings.hpp"
#include "tradovate/tokens.hpp"
#include "velto_log/log.hpp"
#include "velto_testing/http_server.hpp"
#include "velto_testing/temp_dir.hpp"
#include "velto_testing/test_ca.hpp"

namespace {

using namespace std::chrono_literals;
namespace secret = app::secret;
namespace tradovate = app::tradovate;
using tradovate::Environment;
using Kind = tradovate::ConnectorState::Kind;
using velto_log::Level;

constexpr const char* kTarget = "app_lib::tradovate";
constexpr std::string_view kConnected =
    R"({"connected":true,"authorized":true,"error":null,"marketData":null})";
constexpr std::string_view kIdle = R"({"connected":false,"authorized":true,"error":null,"marketData":null})";
constexpr std::string_view kNoTokens =
    "tradovate: no stored OAuth tokens — connect Tradovate on the Integrations tab";
constexpr std::string_view kNoCredentials =
    "tradovate: enabled with accounts selected but no credentials stored";
constexpr std::string_view kNoEndpoint = "tradovate: could not read the local ingest endpoint";
constexpr std::string_view kStaging =
    "tradovate: stored environment was Staging, which has no OAuth registration — falling back to Demo";
constexpr std::string_view kStarted = "tradovate: recording started — connecting";
constexpr std::string_view kStopped = "tradovate: recording stopped — releasing the Tradovate session";

class Lifecycle : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { secret_test::Keyring::instance(); }
  void SetUp() override {
    for (std::string_view key : {"tradovate.oauth", "tradovate.settings"})
      ASSERT_TRUE(secret::delete_blocking(key));
    app::commands::bind_credential_commands(*h.door, pool);
    slot.set("velto-token");
    bridge.answer_all(
        velto_testing::Reply::json(200, R"({"access_token":"tv-refreshed","expires_in":3600})"));
    fakes::TradingScript{}.install(platform);
    md.on_connect([](fakes::Peer& p) { p.send("o"); });
    tradovate::CONNECTOR.configure(config());
  }
  void TearDown() override {
    tradovate::on_recording_changed(false);
    for (std::size_t i = 0; i < platform.upgraded(); ++i)
      EXPECT_TRUE(platform.peer(i)->wait_for_end(5s)) << "trading socket " << i << " left open";
    tradovate::CONNECTOR.configure({});
  }

  tradovate::LifecycleConfig config() {
    tradovate::LifecycleConfig c;
    c.tasks = rt.tasks();
    c.blocking = rt.blocking();
    c.data_root = api.data_dir();
    c.endpoints = [this](tradovate_connector::Environment env) {
      {
        std::lock_guard lock(mu);
        asked.push_back(env);
      }
      if (during_start) during_start();
      return tradovate_connector::Endpoints{rest.base_url(), platform.url(), md.url()};
    };
    c.timings = fakes::tenth_timings();
    c.extra_ca_file = ca.ca_file;
    c.tokens.extra_ca_file = ca.ca_file;
    c.tokens.slot = &slot;
    return c;
  }
  // Enabled with three accounts and tokens valid for an hour.
  void link(Environment env = Environment::Demo) {
    ASSERT_TRUE(
        tradovate::save_settings({.enabled = true, .environment = env, .accounts = {"A-1", "B-2", "C-3"}}));
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    ASSERT_TRUE(tradovate::save_tokens({"tv-token", "refresh-1", now + 3600}));
  }
  std::string status() { return h.call("tradovate_status", "{}")->resolved.value_or("rejected"); }
  bool status_becomes(std::string_view want) {
    return fakes::eventually([&] { return status() == want; }, 10s);
  }
  std::vector<std::string> lines(const velto_log::testing::Capture& logs, Level level) {
    return logs.messages(level, kTarget);
  }

  velto_testing::TempDir dir;
  velto_testing::TestCa ca = velto_testing::make_test_ca(dir.path());
  integration::LocalApi api;
  fakes::FakePlatform platform{ca};
  fakes::FakePlatform md{ca};
  velto_testing::HttpServer rest{ca};
  velto_testing::HttpServer bridge{ca};
  velto_testing::ScopedEnv bridge_url{"VELTO_BRIDGE_URL", bridge.base_url()};
  tradovate::VeltoTokenSlot slot;
  std::mutex mu;
  std::vector<tradovate_connector::Environment> asked;
  std::function<void()> during_start;
  shell::runtime::BlockingPool pool;
  door_support::Harness h;
  fakes::AsyncRuntime rt;
};

TEST_F(Lifecycle, TheConnectorRunsWhileRecording) {
  link();
  velto_log::testing::Capture logs;
  tradovate::on_recording_changed(true);
  EXPECT_EQ(lines(logs, Level::Info),
            (std::vector<std::string>{"tradovate: loaded stored OAuth tokens", std::string(kStarted)}));
  auto started = fakes::events_named(logs, std::string(kStarted));
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(fakes::field(started[0], "accounts"), "3");
  auto loaded = fakes::events_named(logs, "tradovate: loaded stored OAuth tokens");
  EXPECT_EQ(fakes::field(loaded[0], "has_refresh_token"), "true");

  auto socket = platform.peer(0);
  ASSERT_TRUE(socket);
  auto authorize = socket->wait_for_frame("authorize\n", 5s);
  ASSERT_TRUE(authorize);
  EXPECT_EQ(authorize->text, "authorize\n1\n\ntv-token");
  ASSERT_TRUE(status_becomes(kConnected)) << status();
  EXPECT_TRUE(lines(logs, Level::Warn).empty());

  tradovate::on_recording_changed(false);
  EXPECT_TRUE(logs.contains(Level::Info, kStopped));
  ASSERT_TRUE(socket->wait_for_end(5s));
  EXPECT_EQ(socket->client_close_was_empty(), true);
  EXPECT_EQ(status(), kIdle);

  // A stop with nothing running says nothing.
  logs.clear();
  tradovate::on_recording_changed(false);
  EXPECT_TRUE(lines(logs, Level::Info).empty());
}

TEST_F(Lifecycle, ADisconnectStopsTheRunningConnector) {
  link();
  tradovate::on_recording_changed(true);
  auto socket = platform.peer(0);
  ASSERT_TRUE(socket);
  ASSERT_TRUE(status_becomes(kConnected)) << status();

  EXPECT_EQ(h.call("tradovate_disconnect", "{}")->resolved, "null");
  ASSERT_TRUE(socket->wait_for_end(5s));
  EXPECT_EQ(status(), R"({"connected":false,"authorized":false,"error":null,"marketData":null})");
  // Recording goes on without a connector; its stop finds none.
  velto_log::testing::Capture logs;
  tradovate::on_recording_changed(false);
  EXPECT_FALSE(logs.contains(Level::Info, kStopped));
  EXPECT_EQ(platform.upgraded(), 1u);
}

TEST_F(Lifecycle, AStartThatMissesAConditionStartsNothing) {
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const std::string tokens = tradovate::to_json(tradovate::OauthTokens{"tv-token", std::nullopt, now + 3600});
  const std::string accounts = R"({"enabled":true,"environment":"demo","accounts":["A-1"]})";
  struct Case {
    const char* name;
    std::optional<std::string> settings;
    std::optional<std::string> tokens;
    bool endpoint;
    std::vector<std::string> warnings;
    bool authorized;
  } cases[] = {
      {"nothing stored", std::nullopt, tokens, true, {}, true},
      {"disabled", R"({"enabled":false,"environment":"demo","accounts":["A-1"]})", tokens, true, {}, true},
      {"no accounts", R"({"enabled":true,"environment":"demo","accounts":[]})", tokens, true, {}, true},
      {"unreadable settings", "{", tokens, true, {}, true},
      {"no tokens",
       accounts,
       std::nullopt,
       true,
       {std::string(kNoTokens), std::string(kNoCredentials)},
       false},
      {"tokens not JSON",
       accounts,
       "not json",
       true,
       {std::string(kNoTokens), std::string(kNoCredentials)},
       true},
      {"no endpoint file", accounts, tokens, false, {std::string(kNoEndpoint)}, true},
  };
  const auto sidecar = api.data_dir() / "sidecar.json";
  const auto sidecar_text = velto_testing::read_file(sidecar);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::string_view key : {"tradovate.oauth", "tradovate.settings"})
      ASSERT_TRUE(secret::delete_blocking(key));
    if (c.settings) {
      ASSERT_TRUE(secret::write_blocking("tradovate.settings", *c.settings));
    }
    if (c.tokens) {
      ASSERT_TRUE(secret::write_blocking("tradovate.oauth", *c.tokens));
    }
    if (!c.endpoint) std::filesystem::remove(sidecar);

    velto_log::testing::Capture logs;
    tradovate::on_recording_changed(true);
    EXPECT_EQ(lines(logs, Level::Warn), c.warnings);
    EXPECT_FALSE(logs.contains(Level::Info, kStarted));
    // The endpoint file written during the recording changes nothing until the next start.
    if (!c.endpoint) velto_testing::write_file(sidecar, sidecar_text);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(platform.accepted(), 0u);
    EXPECT_EQ(status(), std::string(R"({"connected":false,"authorized":)") +
                            (c.authorized ? "true" : "false") + R"(,"error":null,"marketData":null})");
    tradovate::on_recording_changed(false);
    EXPECT_FALSE(logs.contains(Level::Info, kStopped));
  }
}

TEST_F(Lifecycle, StagingConnectsToTheDemoEndpoints) {
  link(Environment::Staging);
  velto_log::testing::Capture logs;
  tradovate::on_recording_changed(true);
  EXPECT_TRUE(logs.contains(Level::Warn, kStaging));
  ASSERT_TRUE(platform.peer(0));
  std::lock_guard lock(mu);
  EXPECT_EQ(asked, std::vector<tradovate_connector::Environment>{tradovate_connector::Environment::Demo});
}

TEST_F(Lifecycle, RepeatedSignOutsShowTheStopUntilRecordingStops) {
  fakes::TradingScript refusing;
  refusing.authorize_status = 401;
  refusing.install(platform);
  link();
  tradovate::on_recording_changed(true);
  const std::string stopped =
      R"({"connected":false,"authorized":true,"error":"Stopped: repeated sign-outs — another Tradovate session may )"
      R"(be taking over. Close Tradovate on your other devices, then start recording again.","marketData":null})";
  ASSERT_TRUE(status_becomes(stopped)) << status();
  EXPECT_EQ(platform.upgraded(), 3u);
  // Each refusal asked the bridge for fresh tokens.
  EXPECT_GE(bridge.count(), 1u);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(status(), stopped);
  tradovate::on_recording_changed(false);
  EXPECT_EQ(status(), kIdle);
}

TEST_F(Lifecycle, AMarketDataQuotaShowsInTheStatus) {
  link();
  tradovate::on_recording_changed(true);
  auto market = md.peer(0);
  ASSERT_TRUE(market);
  ASSERT_TRUE(market->wait_for_frame("authorize", 5s));
  ASSERT_TRUE(status_becomes(kConnected)) << status();
  market->send(R"(a[{"e":"shutdown","d":{"reasonCode":"DeviceQuotaReached"}}])");
  ASSERT_TRUE(status_becomes(
      R"({"connected":true,"authorized":true,"error":null,"marketData":"market data stopped: DeviceQuotaReached — )"
      R"(close another session or device to restore it"})"))
      << status();
  tradovate::on_recording_changed(false);
  EXPECT_EQ(status(), kIdle);
}

TEST_F(Lifecycle, ASecondStartReplacesTheFirstConnector) {
  link();
  tradovate::on_recording_changed(true);
  auto first = platform.peer(0);
  ASSERT_TRUE(first);
  ASSERT_TRUE(status_becomes(kConnected));
  tradovate::on_recording_changed(true);
  auto second = platform.peer(1);
  ASSERT_TRUE(second);
  EXPECT_TRUE(first->wait_for_end(5s));
  ASSERT_TRUE(status_becomes(kConnected));
  EXPECT_FALSE(second->wait_for_end(300ms));

  // A second start that misses a condition leaves the running connector alone.
  ASSERT_TRUE(secret::delete_blocking("tradovate.oauth"));
  tradovate::on_recording_changed(true);
  EXPECT_FALSE(second->wait_for_end(300ms));
  EXPECT_EQ(platform.upgraded(), 2u);
  tradovate::on_recording_changed(false);
  EXPECT_TRUE(second->wait_for_end(5s));
}

TEST_F(Lifecycle, AStopOrDisconnectDuringAStartWins) {
  const std::pair<const char*, std::function<void()>> overtakers[] = {
      {"stop of recording", [] { tradovate::on_recording_changed(false); }},
      {"disconnect", [] { tradovate::CONNECTOR.disconnect(); }},
  };
  for (const auto& [name, overtake] : overtakers) {
    SCOPED_TRACE(name);
    link();
    during_start = overtake;  // runs while the start reads its inputs
    velto_log::testing::Capture logs;
    tradovate::on_recording_changed(true);
    during_start = nullptr;
    EXPECT_FALSE(logs.contains(Level::Info, kStarted));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(platform.accepted(), 0u);
    EXPECT_EQ(status(), kIdle);
  }
}

TEST_F(Lifecycle, QuickStartStopPairsLeaveNoSocketOpen) {
  link();
  for (int i = 0; i < 20; ++i) {
    tradovate::on_recording_changed(true);
    tradovate::on_recording_changed(false);
  }
  std::this_thread::sleep_for(500ms);
  for (std::size_t i = 0; i < platform.upgraded(); ++i)
    EXPECT_TRUE(platform.peer(i)->wait_for_end(5s)) << i;
  EXPECT_EQ(status(), kIdle);
}

}  // namespace
