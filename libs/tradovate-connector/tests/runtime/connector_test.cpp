// The connector's handle: its stops, its state, and how the run ends with its child tasks.

#include "tradovate_connector/runtime/connector.hpp"

#include <gtest/gtest.h>

#include <string>

#include <boost/asio/io_context.hpp>

#include "fakes/connector_kit.hpp"
#include "fakes/log_events.hpp"
#include "velto_log/log.hpp"
#include "velto_testing/temp_dir.hpp"
#include "velto_testing/test_ca.hpp"

namespace tradovate_connector::runtime {
namespace {

using namespace std::chrono_literals;
using fakes::ConnectorRun;
using fakes::TradingScript;
using Kind = ConnectorState::Kind;
using velto_log::testing::Capture;

constexpr std::string_view kDrainAborted =
    "tradovate: delivery drain task did not exit within 2s of shutdown; aborting";

TEST(Connector, AStopBeforeTheFirstTurnConnectsNothing) {
  ConnectorRun run;
  boost::asio::io_context io;  // not running yet: the run task cannot have begun
  auto handle = spawn(run.config(), run.tokens,
                      Services{io.get_executor(), run.rt.blocking(), fakes::tenth_timings(), {}});
  EXPECT_EQ(handle.state().kind, Kind::Idle);
  EXPECT_EQ(handle.market_data_issue(), std::nullopt);
  handle.stop();
  handle.stop();
  io.run_for(10s);
  EXPECT_EQ(handle.state().kind, Kind::Disconnected);
  EXPECT_EQ(run.platform.accepted(), 0u);
  EXPECT_EQ(run.tokens->calls, 0);
  // With no market-data endpoint, the issue says so, once the session hears of it; none ran here.
  EXPECT_EQ(handle.market_data_issue(), std::nullopt);
  handle.stop();  // after the end
  EXPECT_EQ(handle.state().kind, Kind::Disconnected);
}

TEST(Connector, AStopInSessionClosesWithoutPayload) {
  ConnectorRun run;
  TradingScript{}.install(run.platform);
  run.start();
  ASSERT_TRUE(run.wait_for(Kind::Connected));
  // The market-data task had no endpoint: the session publishes that.
  ASSERT_TRUE(fakes::eventually([&] { return run.handle->market_data_issue().has_value(); }));
  EXPECT_EQ(run.handle->market_data_issue(), "no market-data endpoint configured");
  run.handle->stop();
  ASSERT_TRUE(run.wait_for(Kind::Disconnected, 1s));
  auto peer = run.platform.peer(0);
  ASSERT_TRUE(peer->wait_for_end(5s));
  EXPECT_EQ(peer->client_close_was_empty(), true);
  ASSERT_TRUE(run.wait_ended());
  run.handle->stop();
  EXPECT_EQ(run.kind(), Kind::Disconnected);
  EXPECT_EQ(run.platform.upgraded(), 1u);
}

TEST(Connector, DroppingTheHandleEndsTheConnector) {
  ConnectorRun run;
  TradingScript{}.install(run.platform);
  run.start();
  ASSERT_TRUE(run.wait_for(Kind::Connected));
  run.handle.reset();
  ASSERT_TRUE(run.wait_ended());
  auto peer = run.platform.peer(0);
  ASSERT_TRUE(peer->wait_for_end(5s));
  EXPECT_EQ(peer->client_close_was_empty(), true);
  EXPECT_EQ(run.platform.upgraded(), 1u);
}

TEST(Connector, AStopDuringABackOffEndsItAtOnce) {
  ConnectorRun run;
  run.tokens = std::make_shared<fakes::ScriptedTokens>(
      std::vector<fakes::ScriptedTokens::Answer>{std::unexpected(fakes::penalty(30s))});
  auto clock = std::make_shared<fakes::TestClock>(1s);  // waits of a second or more are real
  Timings t = fakes::tenth_timings();
  t.clock = clock;
  run.start(t);
  ASSERT_TRUE(clock->wait_for_real_sleep(5000ms));
  auto asked = std::chrono::steady_clock::now();
  run.handle->stop();
  ASSERT_TRUE(run.wait_for(Kind::Disconnected, 1s));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 500ms);
  EXPECT_EQ(run.tokens->calls, 1);
  EXPECT_EQ(clock->waits(), std::vector<std::chrono::nanoseconds>{30s});
}

TEST(Connector, StalledTlsHandshakes) {
  velto_testing::TempDir tmp;
  auto ca = velto_testing::make_test_ca(tmp.path());
  fakes::FakePlatform stalled(ca);
  stalled.stall(true);

  // A stop abandons the handshake at once.
  {
    ConnectorRun run;
    run.ws_url = stalled.url();
    run.ca_file = ca.ca_file;
    Timings t = fakes::tenth_timings();
    t.connect_limit = 15s;
    run.start(t);
    ASSERT_TRUE(fakes::eventually([&] { return stalled.accepted() >= 1; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(run.kind(), Kind::Connecting);
    auto asked = std::chrono::steady_clock::now();
    run.handle->stop();
    ASSERT_TRUE(run.wait_for(Kind::Disconnected, 1s));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 500ms);
  }
  // Without a stop the attempt ends at the connect limit, as a transport end.
  {
    ConnectorRun run;
    run.ws_url = stalled.url();
    run.ca_file = ca.ca_file;
    Capture cap;
    std::size_t before = stalled.accepted();
    run.start();  // connect limit 1.5 s
    ASSERT_TRUE(fakes::eventually([&] { return stalled.accepted() > before; }));
    auto from = std::chrono::steady_clock::now();
    ASSERT_TRUE(fakes::eventually(
        [&] { return !fakes::events_named(cap, "tradovate: transport disconnect").empty(); }, 5s));
    auto took = std::chrono::steady_clock::now() - from;
    EXPECT_GE(took, 1400ms);
    EXPECT_LT(took, 2500ms);
    auto end = fakes::events_named(cap, "tradovate: transport disconnect")[0];
    EXPECT_EQ(fakes::field(end, "reason"), "websocket connect timed out");
    auto failed = fakes::events_named(cap, "tradovate: websocket connect failed");
    ASSERT_FALSE(failed.empty());
    EXPECT_EQ(fakes::field(failed[0], "error"), "websocket connect timed out");
    EXPECT_EQ(fakes::field(failed[0], "url"), stalled.url());
    run.handle->stop();
    ASSERT_TRUE(run.wait_for(Kind::Disconnected));
  }
}

TEST(Connector, SecureSocketsTrustOnlyWhatTheyAreGiven) {
  velto_testing::TempDir tmp;
  std::filesystem::create_directories(tmp.path() / "a");
  std::filesystem::create_directories(tmp.path() / "b");
  auto ca = velto_testing::make_test_ca(tmp.path() / "a");
  auto other = velto_testing::make_test_ca(tmp.path() / "b");
  fakes::FakePlatform secure(ca);
  TradingScript{}.install(secure);

  ConnectorRun good;
  good.ws_url = secure.url();
  good.ca_file = ca.ca_file;
  good.start();
  ASSERT_TRUE(good.wait_for(Kind::Connected));
  good.handle->stop();
  ASSERT_TRUE(good.wait_for(Kind::Disconnected));

  ConnectorRun bad;
  bad.ws_url = secure.url();
  bad.ca_file = other.ca_file;
  Capture cap;
  bad.start();
  ASSERT_TRUE(fakes::eventually(
      [&] { return !fakes::events_named(cap, "tradovate: transport disconnect").empty(); }));
  auto end = fakes::events_named(cap, "tradovate: transport disconnect")[0];
  EXPECT_TRUE(fakes::field(end, "reason").value_or("").starts_with("tls handshake: "))
      << *fakes::field(end, "reason");
  EXPECT_EQ(bad.tokens->invalidations, 0);
  bad.handle->stop();
  ASSERT_TRUE(bad.wait_for(Kind::Disconnected));
}

// A fill of the opted-in account in the snapshot, which every session sends again.
const std::string kSnapshotWithFill =
    R"(a[{"i":2,"s":200,"d":{"contracts":[{"id":3517,"name":"ESM4"}],"accounts":[{"id":11,"name":"DEMO-1234-56"}],)"
    R"("orders":[],"fills":[{"id":4123,"contractId":3517,"accountId":11,"action":"Buy","qty":1,"price":5201.25,)"
    R"("timestamp":"2024-05-01T13:45:10.250Z"}]}}])";

TEST(Connector, AfterStoppedTheDeliveryFlushes) {
  ConnectorRun run;
  run.ingest.answer_all(velto_testing::Reply::text(503, "down"));
  TradingScript script;
  script.snapshot = kSnapshotWithFill;
  script.install(run.platform);
  // Every session is signed out once its snapshot is in.
  run.platform.on_frame([snapshot = kSnapshotWithFill](fakes::Peer& p, const std::string& frame) {
    if (frame.starts_with("user/syncrequest")) {
      p.send(snapshot);
      p.send_later(100ms, R"(c[4000,"Access DENIED"])");
    }
  });
  Capture cap;
  run.start();
  ASSERT_TRUE(run.wait_for(Kind::Stopped));
  ASSERT_TRUE(run.wait_ended(5s));
  auto flushed = fakes::events_named(cap, "tradovate: stop flush grace elapsed — 3 payload(s) undelivered");
  ASSERT_EQ(flushed.size(), 1u);
  EXPECT_EQ(fakes::field(flushed[0], "fill_ids"), R"(["TV:demo:4123", "TV:demo:4123", "TV:demo:4123"])");
  EXPECT_TRUE(fakes::events_named(cap, std::string(kDrainAborted)).empty());
  EXPECT_EQ(run.tokens->invalidations, 3);
}

TEST(Connector, ShutdownAbortsADeliveryThatGetsNoAnswer) {
  ConnectorRun run;
  run.ingest.answer_all(velto_testing::Reply::silent());
  TradingScript script;
  script.snapshot = kSnapshotWithFill;
  script.install(run.platform);
  Capture cap;
  Timings t = fakes::tenth_timings();
  t.http_limit = 3s;  // longer than the 2 s the task gets
  run.start(t);
  ASSERT_TRUE(run.wait_for(Kind::Connected));
  ASSERT_TRUE(run.ingest.wait_for(1, 5s));
  auto asked = std::chrono::steady_clock::now();
  run.handle->stop();
  ASSERT_TRUE(run.wait_for(Kind::Disconnected, 1s));
  ASSERT_TRUE(
      fakes::eventually([&] { return !fakes::events_named(cap, std::string(kDrainAborted)).empty(); }, 5s));
  auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 4500ms);
  EXPECT_EQ(fakes::events_named(cap, std::string(kDrainAborted))[0].level, velto_log::Level::Warn);
  EXPECT_TRUE(
      fakes::events_named(cap, "tradovate: market-data task did not exit within 2s of shutdown; aborting")
          .empty());
}

}  // namespace
}  // namespace tradovate_connector::runtime
