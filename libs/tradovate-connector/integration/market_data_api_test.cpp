// Market data end to end: the fake trading and market-data sockets, the whole connector, and
// Velto's own local ingest API storing the trades and their excursions.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "fakes/connector_kit.hpp"
#include "fakes/log_events.hpp"
#include "local_api.hpp"
#include "qz_core/store/list.hpp"
#include "tradovate_connector/records/records.hpp"
#include "velto_log/log.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tradovate_connector;
using fakes::ConnectorRun;
using Kind = ConnectorState::Kind;

constexpr std::string_view kBooks =
    R"("contracts":[{"id":3517,"name":"ESM4"}],"accounts":[{"id":11,"name":"DEMO-1234-56"}],"orders":[])";

std::string fill(int id, std::string_view action, double price, std::string_view at) {
  return fmt::format(
      R"({{"e":"props","d":{{"entityType":"fill","entity":{{"id":{},"contractId":3517,"accountId":11,)"
      R"("action":"{}","qty":1,"price":{},"timestamp":"{}"}}}}}})",
      id, action, price, at);
}
std::string position(int net, std::string_view price, std::string_view at) {
  return fmt::format(
      R"({{"e":"props","d":{{"entityType":"position","entity":{{"contractId":3517,"accountId":11,"netPos":{},)"
      R"("netPrice":{},"timestamp":"{}"}}}}}})",
      net, price, at);
}
std::string quote(double price, std::string_view at) {
  return fmt::format(
      R"(a[{{"e":"md","d":{{"quotes":[{{"contractId":3517,"timestamp":"{}","entries":{{"Trade":{{"price":{}}}}}}}]}}}}])",
      at, price);
}

// The connector with both fake sockets, delivering to the real local API.
struct Road {
  explicit Road(std::string snapshot_fills = "[]") {
    auto [base_url, token] = integration::endpoint(api.data_dir());
    run.ingest_url = base_url;
    run.ingest_token = token;
    run.md_url = md.url();
    fakes::TradingScript script;
    script.snapshot =
        "a[{\"i\":2,\"s\":200,\"d\":{" + std::string(kBooks) + ",\"fills\":" + snapshot_fills + "}}]";
    script.install(run.platform);
    md.on_connect([](fakes::Peer& p) { p.send("o"); });
  }
  // Both sessions are up and the market-data session's first gap is behind.
  bool open() {
    run.start();
    trading = run.platform.peer(0);
    market = md.peer(0);
    if (!trading || !market || !run.wait_for(Kind::Connected)) return false;
    if (!trading->wait_for_frame("user/syncrequest", 5s) || !market->wait_for_frame("authorize", 5s))
      return false;
    std::this_thread::sleep_for(200ms);
    return true;
  }
  std::optional<qz_core::store::TradeSummary> trade() {
    auto trades = qz_core::store::list_trades(api.store(), {}, qz_core::store::SortKey::Time,
                                              qz_core::store::SortDir::Asc);
    if (!trades || trades->size() != 1) return std::nullopt;
    return trades->front();
  }
  double point_size() {
    return qz_core::roundtrip::point_size(qz_core::roundtrip::default_roots(), "ES 06-4").size;
  }

  integration::LocalApi api;
  fakes::FakePlatform md;
  ConnectorRun run;
  std::shared_ptr<fakes::Peer> trading;
  std::shared_ptr<fakes::Peer> market;
};

TEST(MarketDataRoad, QuotesOfAHoldBecomeTheTradesExcursion) {
  Road road;
  ASSERT_TRUE(road.open());
  road.trading->send("a[" + position(0, "null", "2024-05-01T13:40:00Z") + "]");
  road.trading->send("a[" + fill(9001, "Buy", 5201.25, "2024-05-01T13:45:10.250Z") + "," +
                     position(1, "5201.25", "2024-05-01T13:45:10.250Z") + "]");
  auto subscribed = road.market->wait_for_frame("md/subscribeQuote", 5s);
  ASSERT_TRUE(subscribed);
  EXPECT_EQ(fakes::request_body(subscribed->text), R"({"symbol":3517})");
  road.market->send(quote(5203.0, "2024-05-01T13:46:00Z"));
  road.market->send(quote(5199.5, "2024-05-01T13:47:00Z"));
  road.market->send(quote(5206.0, "2024-05-01T13:48:00Z"));
  road.market->send(quote(5206.0, "2024-05-01T13:49:00Z"));  // a tie keeps the first
  std::this_thread::sleep_for(300ms);
  road.trading->send("a[" + fill(9002, "Sell", 5204.5, "2024-05-01T13:50:00Z") + "," +
                     position(0, "null", "2024-05-01T13:50:00Z") + "]");
  ASSERT_TRUE(fakes::eventually([&] {
    auto t = road.trade();
    return t && t->mfe_points.has_value();
  }));
  auto t = *road.trade();
  EXPECT_EQ(t.direction, qz_core::Direction::Long);
  EXPECT_DOUBLE_EQ(*t.mfe_points, (5206.0 - 5201.25) / road.point_size());
  EXPECT_DOUBLE_EQ(*t.mae_points, (5199.5 - 5201.25) / road.point_size());
  EXPECT_EQ(t.mfe_at, "2024-05-01T13:48:00+00:00");
  EXPECT_EQ(t.mae_at, "2024-05-01T13:47:00+00:00");
  EXPECT_FALSE(t.excursion_partial);
  // A complete hold with quotes asks for no chart; the flat set unsubscribes.
  ASSERT_TRUE(road.market->wait_for_frame("md/unsubscribeQuote", 5s));
  for (const auto& f : road.market->texts())
    EXPECT_FALSE(f.starts_with("md/getChart"));
  road.run.handle->stop();
  ASSERT_TRUE(road.run.wait_for(Kind::Disconnected));
}

TEST(MarketDataRoad, AHoldFirstSeenOpenGetsTheChartsExcursion) {
  Road road(R"([{"id":9101,"contractId":3517,"accountId":11,"action":"Buy","qty":1,"price":5201.25,)"
            R"("timestamp":"2024-05-01T13:45:10.250Z"}])");
  // The chart request is answered with one subscription and its ticks.
  road.md.on_frame([](fakes::Peer& p, const std::string& frame) {
    if (frame == "[]") p.send("h");
    if (fakes::request_endpoint(frame) != "md/getChart") return;
    p.send(fmt::format(R"(a[{{"i":{},"s":200,"d":{{"historicalId":77,"realtimeId":78}}}}])",
                       *fakes::request_id(frame)));
    const std::int64_t bt = records::parse_instant("2024-05-01T13:45:10Z")->unix_millis();
    p.send(fmt::format(R"(a[{{"e":"chart","d":{{"charts":[{{"id":77,"eoh":true,"bp":20800,"bt":{},"ts":0.25,)"
                       R"("tks":[{{"t":1500,"p":4}},{{"t":60000,"p":30}},{{"t":120000,"p":-10}}]}}]}}}}])",
                       bt));
  });
  ASSERT_TRUE(road.open());
  road.trading->send("a[" + position(1, "5201.25", "2024-05-01T13:45:10.250Z") + "]");
  ASSERT_TRUE(road.market->wait_for_frame("md/subscribeQuote", 5s));
  road.trading->send("a[" + fill(9102, "Sell", 5204.5, "2024-05-01T13:50:00Z") + "," +
                     position(0, "null", "2024-05-01T13:50:00Z") + "]");
  auto chart = road.market->wait_for_frame("md/getChart", 5s);
  ASSERT_TRUE(chart);
  EXPECT_EQ(
      fakes::request_body(chart->text),
      R"({"chartDescription":{"elementSize":1,"elementSizeUnit":"UnderlyingUnits","underlyingType":"Tick",)"
      R"("withHistogram":false},"symbol":3517,"timeRange":{"asFarAsTimestamp":"2024-05-01T13:45:10.250+00:00",)"
      R"("closestTimestamp":"2024-05-01T13:50:00+00:00"}})");
  ASSERT_TRUE(fakes::eventually([&] {
    auto t = road.trade();
    return t && t->mfe_points.has_value();
  }));
  auto t = *road.trade();
  // Ticks: 5201.0 at 13:45:11.5, 5207.5 at 13:46:10, 5197.5 at 13:47:10.
  EXPECT_DOUBLE_EQ(*t.mfe_points, (5207.5 - 5201.25) / road.point_size());
  EXPECT_DOUBLE_EQ(*t.mae_points, (5197.5 - 5201.25) / road.point_size());
  EXPECT_EQ(t.mfe_at, "2024-05-01T13:46:10+00:00");
  EXPECT_EQ(t.mae_at, "2024-05-01T13:47:10+00:00");
  EXPECT_TRUE(t.excursion_partial);  // its start was not seen
  // The chart's two subscriptions are released.
  ASSERT_TRUE(fakes::eventually([&] {
    std::size_t cancels = 0;
    for (const auto& f : road.market->texts())
      cancels += fakes::request_endpoint(f) == "md/cancelChart";
    return cancels == 2;
  }));
  road.run.handle->stop();
  ASSERT_TRUE(road.run.wait_for(Kind::Disconnected));
}

TEST(MarketDataRoad, ARefusedSubscriptionEndsMarketDataButNotTheFills) {
  Road road;
  road.md.on_frame([](fakes::Peer& p, const std::string& frame) {
    if (fakes::request_endpoint(frame) == "md/subscribeQuote")
      p.send(fmt::format(R"(a[{{"i":{},"s":404}}])", *fakes::request_id(frame)));
  });
  velto_log::testing::Capture cap;
  ASSERT_TRUE(road.open());
  road.trading->send("a[" + fill(9201, "Buy", 5201.25, "2024-05-01T13:45:10.250Z") + "," +
                     position(1, "5201.25", "2024-05-01T13:45:10.250Z") + "]");
  const std::string kText =
      "market data request refused (status 404) — the account may have no market-data subscription";
  ASSERT_TRUE(fakes::eventually([&] { return road.run.handle->market_data_issue() == kText; }));
  EXPECT_FALSE(fakes::events_named(cap, "tradovate md: giving up for this session").empty());
  auto unavailable = fakes::events_named(cap, "tradovate: market data unavailable");
  ASSERT_EQ(unavailable.size(), 1u);
  EXPECT_EQ(fakes::field(unavailable[0], "reason"), kText);
  road.trading->send("a[" + fill(9202, "Sell", 5204.5, "2024-05-01T13:50:00Z") + "," +
                     position(0, "null", "2024-05-01T13:50:00Z") + "]");
  ASSERT_TRUE(fakes::eventually([&] { return road.trade().has_value(); }));
  EXPECT_EQ(road.run.kind(), Kind::Connected);
  EXPECT_EQ(road.md.upgraded(), 1u);
  road.run.handle->stop();
  ASSERT_TRUE(road.run.wait_for(Kind::Disconnected));
  EXPECT_EQ(road.run.handle->market_data_issue(), kText);
}

TEST(MarketDataRoad, AQuotaShutdownIsTheHandlesIssue) {
  for (std::string code : {"DeviceQuotaReached", "IPQuotaReached"}) {
    Road road;
    ASSERT_TRUE(road.open());
    road.market->send(R"(a[{"e":"shutdown","d":{"reasonCode":")" + code + R"("}}])");
    const std::string text =
        "market data stopped: " + code + " — close another session or device to restore it";
    ASSERT_TRUE(fakes::eventually([&] { return road.run.handle->market_data_issue() == text; }));
    road.run.handle->stop();
    ASSERT_TRUE(road.run.wait_for(Kind::Disconnected));
    ASSERT_TRUE(road.run.wait_ended());
  }
}

}  // namespace
