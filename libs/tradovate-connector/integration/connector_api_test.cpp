// The whole connector between the fake platform and Velto's own local ingest API: fills of the
// platform's snapshot and events end up in a real journal.

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "fakes/connector_kit.hpp"
#include "fakes/log_events.hpp"
#include "local_api.hpp"
#include "velto_log/log.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tradovate_connector;
using fakes::ConnectorRun;
using Kind = ConnectorState::Kind;

std::vector<std::string> fill_ids(integration::LocalApi& api) {
  auto fills = qz_core::store::list_fills(api.store());
  std::vector<std::string> ids;
  if (!fills) return ids;
  for (const auto& f : *fills)
    ids.push_back(f.fill_id);
  return ids;
}

// Points the connector's delivery at the API's endpoint file.
void deliver_to(ConnectorRun& run, integration::LocalApi& api) {
  auto [base_url, token] = integration::endpoint(api.data_dir());
  run.ingest_url = base_url;
  run.ingest_token = token;
}

// Two accounts, one of them opted in, with fills of both.
constexpr std::string_view kSnapshot =
    R"(a[{"i":2,"s":200,"d":{"contracts":[{"id":3517,"name":"ESM4"}],)"
    R"("accounts":[{"id":11,"name":"DEMO-1234-56"},{"id":12,"name":"DEMO-9999-01"}],"orders":[],"fills":[)"
    R"({"id":4125,"contractId":3517,"accountId":11,"action":"Sell","qty":1,"price":5204.5,"timestamp":"2024-05-01T13:50:00Z"},)"
    R"({"id":4124,"contractId":3517,"accountId":12,"action":"Buy","qty":2,"price":5201.0,"timestamp":"2024-05-01T13:46:00Z"},)"
    R"({"id":4123,"contractId":3517,"accountId":11,"action":"Buy","qty":1,"price":5201.25,"timestamp":"2024-05-01T13:45:10.250Z"}]}}])";

TEST(ConnectorToLocalApi, SnapshotFillsOfOptedInAccountsAreStoredOnceAcrossReconnects) {
  integration::LocalApi api;
  ConnectorRun run;
  deliver_to(run, api);
  fakes::TradingScript script;
  script.snapshot = std::string(kSnapshot);
  script.install(run.platform);
  velto_log::testing::Capture cap;
  run.start();
  auto first = run.platform.peer(0);
  ASSERT_TRUE(first);
  ASSERT_TRUE(run.wait_for(Kind::Connected));
  ASSERT_TRUE(first->wait_for_frames(2, 5s));
  EXPECT_EQ(first->texts()[0], "authorize\n1\n\nplatform-token");
  EXPECT_EQ(first->texts()[1],
            "user/syncrequest\n2\n\n"
            R"({"entityTypes":["user","account","cashBalance","fill","fillPair","order","position"],)"
            R"("splitResponses":true})");
  EXPECT_EQ(first->headers.size(), 5u);

  ASSERT_TRUE(fakes::eventually([&] { return fill_ids(api).size() == 2; }));
  EXPECT_EQ(fill_ids(api), (std::vector<std::string>{"TV:demo:4123", "TV:demo:4125"}));
  EXPECT_TRUE(fakes::eventually([&] { return api.trades() == 1; }));

  // A reconnect sends the snapshot again; the journal keeps one row per fill.
  first->drop();
  auto second = run.platform.peer(1);
  ASSERT_TRUE(second);
  ASSERT_TRUE(
      fakes::eventually([&] { return fakes::events_named(cap, "tradovate ingest: response").size() >= 4; }));
  run.handle->stop();
  ASSERT_TRUE(run.wait_for(Kind::Disconnected));
  ASSERT_TRUE(run.wait_ended());
  EXPECT_EQ(fill_ids(api), (std::vector<std::string>{"TV:demo:4123", "TV:demo:4125"}));
  EXPECT_EQ(api.trades(), 1u);
  for (const auto& e : cap.events())
    for (const auto& f : e.fields)
      EXPECT_EQ(f.value.find("DEMO-9999-01"), std::string::npos) << e.message;
}

TEST(ConnectorToLocalApi, FillsOfAnUnknownContractArePostedInTimeOrderOnceNamed) {
  integration::LocalApi api;
  ConnectorRun run;
  deliver_to(run, api);
  run.rest.answer([](const velto_testing::Request& r) {
    if (r.path() == "/v1/contract/item" && r.target.ends_with("?id=3517"))
      return velto_testing::Reply::json(200, R"({"id":3517,"name":"ESM4"})");
    return velto_testing::Reply::text(404, "no");
  });
  fakes::TradingScript script;
  script.snapshot =
      R"(a[{"i":2,"s":200,"d":{"contracts":[],"accounts":[{"id":11,"name":"DEMO-1234-56"}],"fills":[]}}])";
  script.install(run.platform);
  run.start();
  auto peer = run.platform.peer(0);
  ASSERT_TRUE(run.wait_for(Kind::Connected));
  ASSERT_TRUE(peer->wait_for_frame("user/syncrequest", 5s));
  // The exit arrives before the entry, both for a contract the session has never seen.
  peer->send(
      R"(a[{"e":"props","d":{"entityType":"fill","entity":{"id":7002,"contractId":3517,"accountId":11,)"
      R"("action":"Sell","qty":1,"price":5204.5,"timestamp":"2024-05-01T13:50:00Z"}}},)"
      R"({"e":"props","d":{"entityType":"fill","entity":{"id":7001,"contractId":3517,"accountId":11,)"
      R"("action":"Buy","qty":1,"price":5201.25,"timestamp":"2024-05-01T13:45:10.250Z"}}}])");
  ASSERT_TRUE(fakes::eventually([&] { return api.trades() == 1; }));
  run.handle->stop();
  ASSERT_TRUE(run.wait_for(Kind::Disconnected));
  // Posted as entry then exit: one long round trip, not a short one.
  auto trades = api.closed_trades();
  ASSERT_EQ(trades.size(), 1u);
  EXPECT_EQ(trades[0].direction, qz_core::Direction::Long);
  EXPECT_EQ(fill_ids(api), (std::vector<std::string>{"TV:demo:7001", "TV:demo:7002"}));
  auto asked = run.rest.requests();
  ASSERT_EQ(asked.size(), 1u);  // two events, one lookup
  EXPECT_EQ(asked[0].target, "/v1/contract/item?id=3517");
  EXPECT_EQ(asked[0].header("Authorization"), "Bearer platform-token");
}

}  // namespace
