// The real program's Tradovate connector following recording: the link stored in a Secret
// Service of the test's own, the program's endpoints pointed at the connector's fake trading and
// market-data sockets (TLS with the test CA), recording started and stopped through the test
// bridge as the page does it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "bus_support.hpp"
#include "fakes/connector_kit.hpp"
#include "secret/keyring.hpp"
#include "secret/secret.hpp"
#include "tradovate/link_settings.hpp"
#include "tradovate/tokens.hpp"
#include "velto_start.hpp"
#include "velto_testing/temp_dir.hpp"
#include "velto_testing/test_ca.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace tradovate = app::tradovate;
using shell_test::pump_until;

constexpr std::string_view kConnected =
    R"({"connected":true,"authorized":true,"error":null,"marketData":null})";

class TradovateE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    SHELL_REQUIRE_SERVICES();
    secret_test::Keyring::instance();
    ASSERT_TRUE(tradovate::save_settings(
        {.enabled = true, .environment = tradovate::Environment::Demo, .accounts = {"A-1", "B-2", "C-3"}}));
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    ASSERT_TRUE(tradovate::save_tokens({"tv-token", "refresh-1", now + 3600}));
    rest_.answer_all(
        velto_testing::Reply::json(200, R"([{"name":"A-1"},{"name":"B-2","active":false},{"name":"C-3"}])"));
    fakes::TradingScript{}.install(platform_);
    md_.on_connect([](fakes::Peer& p) { p.send("o"); });
    const std::string row = R"({"rest":")" + rest_.base_url() + R"(","ws":")" + platform_.url() +
                            R"(","md":")" + md_.url() + R"("})";
    velto_testing::write_file(endpoints_,
                              R"({"demo":)" + row + R"(,"live":)" + row + R"(,"staging":)" + row + "}");
  }

  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"VELTO_TRADOVATE_ENDPOINTS", endpoints_.string()},
            {"VELTO_TRADOVATE_CA_FILE", ca_.ca_file.string()},
            {"VELTO_BRIDGE_URL", "https://127.0.0.1:1"}};
  }
  bool status_becomes(app_test::Start& run, std::string_view want) {
    return pump_until([&] { return run.bridge->call("tradovate_status") == want; }, 20s);
  }
  bool upgraded(std::size_t n) {
    return pump_until([&] { return platform_.upgraded() >= n; }, 20s);
  }
  bool ended(std::size_t n) {
    return pump_until([&] { return platform_.peer(n, 0ms)->wait_for_end(0ms); }, 10s);
  }

  velto_testing::TempDir tmp_;
  velto_testing::TestCa ca_ = velto_testing::make_test_ca(tmp_.path());
  fakes::FakePlatform platform_{ca_};
  fakes::FakePlatform md_{ca_};
  velto_testing::HttpServer rest_{ca_};
  fs::path endpoints_ = tmp_ / "endpoints.json";
};

TEST_F(TradovateE2e, TheConnectorStartsAndStopsWithRecordingAndADisconnect) {
  app_test::Start run(tmp_.path(), env());
  ASSERT_TRUE(run.page_up()) << app_test::logs(run.data / "logs");
  EXPECT_EQ(run.bridge->call("tradovate_status"),
            R"({"connected":false,"authorized":true,"error":null,"marketData":null})");
  // The account list asks the same configured REST origin.
  EXPECT_EQ(run.bridge->call("tradovate_list_accounts"), R"(["A-1","C-3"])");
  ASSERT_EQ(rest_.count(), 1u);
  EXPECT_EQ(rest_.requests()[0].target, "/v1/account/list");
  EXPECT_EQ(rest_.requests()[0].header("Authorization"), "Bearer tv-token");

  ASSERT_EQ(run.bridge->call("start_recording", R"({"sourceIds":["monitor-1"]})"), R"(["monitor-1"])");
  ASSERT_TRUE(upgraded(1)) << app_test::logs(run.data / "logs");
  EXPECT_TRUE(platform_.peer(0)->wait_for_frame("authorize\n1\n\ntv-token", 5s));
  EXPECT_TRUE(status_becomes(run, kConnected)) << run.bridge->call("tradovate_status");
  ASSERT_EQ(run.bridge->call("stop_recording"), "null");
  EXPECT_TRUE(ended(0));
  EXPECT_EQ(run.bridge->call("tradovate_status"),
            R"({"connected":false,"authorized":true,"error":null,"marketData":null})");

  // A disconnect while recording ends the connector and the link.
  ASSERT_EQ(run.bridge->call("start_recording", R"({"sourceIds":["monitor-1"]})"), R"(["monitor-1"])");
  ASSERT_TRUE(upgraded(2)) << app_test::logs(run.data / "logs");
  EXPECT_TRUE(status_becomes(run, kConnected)) << run.bridge->call("tradovate_status");
  EXPECT_EQ(run.bridge->call("tradovate_disconnect"), "null");
  EXPECT_TRUE(ended(1));
  EXPECT_EQ(run.bridge->call("tradovate_status"),
            R"({"connected":false,"authorized":false,"error":null,"marketData":null})");
  ASSERT_EQ(run.bridge->call("stop_recording"), "null");

  // Quitting while recording releases the session too.
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  ASSERT_TRUE(tradovate::save_tokens({"tv-token", "refresh-1", now + 3600}));
  ASSERT_EQ(run.bridge->call("start_recording", R"({"sourceIds":["monitor-1"]})"), R"(["monitor-1"])");
  ASSERT_TRUE(upgraded(3)) << app_test::logs(run.data / "logs");
  EXPECT_TRUE(status_becomes(run, kConnected)) << run.bridge->call("tradovate_status");
  EXPECT_EQ(run.quit(), 0);
  EXPECT_TRUE(ended(2));
  const std::string logs = app_test::logs(run.data / "logs");
  for (std::string_view line :
       {"tradovate: loaded stored OAuth tokens", "tradovate: recording started — connecting",
        "tradovate: recording stopped — releasing the Tradovate session",
        "tradovate: disconnected — releasing the Tradovate session"})
    EXPECT_NE(logs.find(line), std::string::npos) << line;
  EXPECT_EQ(platform_.upgraded(), 3u);
}

}  // namespace
