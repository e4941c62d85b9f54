// The connector's delivery against Velto's own local ingest API: a real journal in a temporary
// data root, the endpoint file that the API writes, and the delivery task reading it.

#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include "fakes/async_runtime.hpp"
#include "local_api.hpp"
#include "tradovate_connector/records/records.hpp"
#include "tradovate_connector/runtime/delivery.hpp"
#include "velto_log/log.hpp"

namespace {

using namespace tradovate_connector;
using namespace std::chrono_literals;
using integration::endpoint;
using integration::LocalApi;

Instant at(std::string_view text) {
  return *records::parse_instant(text);
}

TEST(RealLocalApi, FillsAndAFlatPositionAreTakenOnce) {
  LocalApi api;
  auto [base_url, token] = endpoint(api.data_dir());
  ASSERT_TRUE(base_url.starts_with("http://127.0.0.1:")) << base_url;

  fakes::AsyncRuntime rt;
  velto_log::testing::Capture cap;
  auto client = std::make_shared<const queue::IngestClient>(base_url, token, rt.blocking());
  auto [tx, rx] = runtime::make_queue<Payload>();
  runtime::StopSender stop(false);
  runtime::Timings timings;  // an lvalue: g++ 12 destroys a braced temporary passed to a coroutine twice
  auto done = rt.spawn(runtime::drain_deliveries(client, std::move(rx), stop.subscribe(), timings));

  const Fill entry{
      "TV:demo:4123", "ES 06-4", "DEMO-1234-56", Side::Buy, 1, 5201.25, at("2024-05-01T13:45:10.250Z")};
  const Fill exit{
      "TV:demo:4124", "ES 06-4", "DEMO-1234-56", Side::Sell, 1, 5204.5, at("2024-05-01T13:50:00Z")};
  const PositionSnapshot flat{
      "ES 06-4",
      "DEMO-1234-56",
      0,
      0.0,
      at("2024-05-01T13:50:00Z"),
      HoldExcursion{5206.0, at("2024-05-01T13:48:00Z"), 5199.5, at("2024-05-01T13:46:00Z"), true}};
  runtime::enqueue_delivery(tx, Payload{entry});
  runtime::enqueue_delivery(tx, Payload{exit});
  runtime::enqueue_delivery(tx, Payload{flat});
  runtime::enqueue_delivery(tx, Payload{entry});  // the same fill again, as a later snapshot sends it
  { auto gone = std::move(tx); }
  bool ended = done.wait_for(30s) == std::future_status::ready;
  if (!ended) {
    for (const auto& e : cap.events())
      std::cerr << e.message << (e.fields.empty() ? "" : " " + e.fields.back().value) << "\n";
  }
  ASSERT_TRUE(ended);

  EXPECT_TRUE(cap.messages(velto_log::Level::Warn).empty());
  EXPECT_TRUE(cap.messages(velto_log::Level::Error).empty());
  std::vector<std::string> answers;
  for (const auto& e : cap.events())
    if (e.message == "tradovate ingest: response")
      answers.push_back(e.fields.at(1).value + " " + e.fields.at(2).value);
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_TRUE(answers[0].starts_with("202 ")) << answers[0];
  EXPECT_NE(answers[0].find("\"accepted\""), std::string::npos) << answers[0];
  EXPECT_NE(answers[2].find("\"reconciled\""), std::string::npos) << answers[2];
  EXPECT_NE(answers[3].find("\"accepted\""), std::string::npos) << answers[3];

  auto fills = qz_core::store::list_fills(api.store());
  ASSERT_TRUE(fills.has_value());
  ASSERT_EQ(fills->size(), 2u);
  EXPECT_EQ((*fills)[0].fill_id, "TV:demo:4123");
  EXPECT_EQ((*fills)[0].price, 5201.25);
  EXPECT_EQ((*fills)[0].timestamp, entry.timestamp);
  EXPECT_EQ((*fills)[1].fill_id, "TV:demo:4124");
  EXPECT_EQ(api.trades(), 1u);  // one round trip, not two
  auto positions = qz_core::store::list_position_snapshots(api.store());
  ASSERT_TRUE(positions.has_value());
  ASSERT_EQ(positions->size(), 1u);
  EXPECT_EQ((*positions)[0].net, 0);
  EXPECT_EQ((*positions)[0].instrument, "ES 06-4");
}

}  // namespace
