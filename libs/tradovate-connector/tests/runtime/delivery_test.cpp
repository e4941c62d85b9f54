#include "tradovate_connector/runtime/delivery.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "fakes/async_runtime.hpp"
#include "velto_testing/http_server.hpp"
#include "fakes/log_events.hpp"
#include "fakes/test_clock.hpp"
#include "tradovate_connector/records/records.hpp"
#include "velto_log/log.hpp"

namespace tradovate_connector::runtime {
namespace {

using namespace std::chrono_literals;
using velto_testing::Reply;
using velto_log::Level;
using velto_log::testing::Capture;

constexpr std::string_view kRuntime = "tradovate_connector::runtime";
const Reply kAccepted = Reply::json(202, R"({"status":"accepted"})");
const Reply kDown = Reply::text(503, "down");

Payload fill(int n) {
  return Payload{Fill{"TV:demo:" + std::to_string(n), "ES 06-4", "DEMO-1234-56", Side::Buy, 1, 5000.25,
                      *records::parse_instant("2024-05-01T13:45:10.250Z")}};
}
Payload position(int net) {
  return Payload{PositionSnapshot{"ES 06-4", "DEMO-1234-56", net, 5000.0,
                                  *records::parse_instant("2024-05-01T13:45:11Z"), std::nullopt}};
}

// Which payload a request carried: its fill id, or "position".
std::string carried(const velto_testing::Request& r) {
  auto at = r.body.find("\"fill_id\":\"");
  if (at == std::string::npos) return "position";
  at += 11;
  return r.body.substr(at, r.body.find('"', at) - at);
}
std::vector<std::string> carried(const std::vector<velto_testing::Request>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs)
    out.push_back(carried(r));
  return out;
}

using fakes::field;
constexpr auto named = fakes::events_named;

// The delivery task against a fake ingest API.
struct Delivery {
  explicit Delivery(std::shared_ptr<fakes::TestClock> c = std::make_shared<fakes::TestClock>())
      : clock(std::move(c)) {}

  void start(Timings timings = {}) {
    timings.clock = clock;
    auto [tx, rx] = make_queue<Payload>();
    sender.emplace(std::move(tx));
    auto client = std::make_shared<const queue::IngestClient>(ingest.base_url(), "ingest-token",
                                                              rt.blocking(), timings.http_limit);
    done = rt.spawn(drain_deliveries(client, std::move(rx), stop->subscribe(), timings));
  }
  void send(Payload p) { enqueue_delivery(*sender, std::move(p)); }
  // The session lets its sending end go: the task ends once the queue is empty.
  bool finish(std::chrono::seconds limit = 30s) {
    sender.reset();
    return ended(limit);
  }
  bool ended(std::chrono::milliseconds limit) { return done.wait_for(limit) == std::future_status::ready; }

  fakes::AsyncRuntime rt;
  velto_testing::HttpServer ingest;
  std::shared_ptr<fakes::TestClock> clock;
  std::optional<StopSender> stop{std::in_place, false};
  std::optional<DeliverySender> sender;
  std::future<void> done;
};

TEST(Delivery, AlwaysRetriedPayloadIsDroppedAfterItsBudget) {
  Delivery d;
  d.ingest.answer_all(kDown);
  Capture cap;
  d.start();
  d.send(fill(1));
  ASSERT_TRUE(d.finish());
  EXPECT_EQ(d.ingest.count(), 27u);

  std::vector<std::chrono::nanoseconds> want = {250ms, 500ms, 1s, 2s, 4s, 8s, 16s};
  want.resize(26, 30s);
  EXPECT_EQ(d.clock->waits(), want);

  auto retries = named(cap, "tradovate: ingest retry, backing off");
  ASSERT_EQ(retries.size(), 26u);
  EXPECT_EQ(retries[0].level, Level::Warn);
  EXPECT_EQ(field(retries[0], "detail"), "status 503");
  EXPECT_EQ(field(retries[0], "attempt"), "1");
  EXPECT_EQ(field(retries[0], "backoff_ms"), "250");
  EXPECT_EQ(field(retries[25], "attempt"), "26");
  EXPECT_EQ(field(retries[25], "backoff_ms"), "30000");
  auto dropped = named(cap, "tradovate: ingest retry budget exhausted — payload dropped");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].level, Level::Error);
  EXPECT_EQ(dropped[0].target, kRuntime);
  EXPECT_EQ(field(dropped[0], "attempt"), "27");
  EXPECT_EQ(field(dropped[0], "elapsed_secs"), "601");
  EXPECT_EQ(field(dropped[0], "detail"), "status 503");
  EXPECT_TRUE(field(dropped[0], "out").value_or("").starts_with("Fill(Fill { fill_id: \"TV:demo:1\""));
  EXPECT_NE(field(dropped[0], "out").value_or("").find("account: \"…-56\""), std::string::npos);
  for (const auto& e : cap.events())
    for (const auto& f : e.fields)
      EXPECT_EQ(f.value.find("DEMO-1234"), std::string::npos) << e.message << " " << f.name;
}

TEST(Delivery, PayloadsGoOneAtATimeInOrder) {
  Delivery d;
  std::atomic<int> seen{0};
  d.ingest.answer([&](const velto_testing::Request&) { return ++seen <= 3 ? kDown : kAccepted; });
  d.start();
  d.send(fill(1));
  d.send(position(2));
  d.send(fill(3));
  ASSERT_TRUE(d.finish());
  EXPECT_EQ(carried(d.ingest.requests()), (std::vector<std::string>{"TV:demo:1", "TV:demo:1", "TV:demo:1",
                                                                    "TV:demo:1", "position", "TV:demo:3"}));
  EXPECT_EQ(d.ingest.requests()[4].target, "/v1/position");
}

TEST(Delivery, ARejectedPayloadIsDroppedAndTheNextGoesAtOnce) {
  Delivery d;
  const std::string refusal = R"({"error":"invalid_fill","detail":"size must be positive"})";
  d.ingest.answer([&](const velto_testing::Request& r) {
    return carried(r) == "TV:demo:1" ? Reply::json(422, refusal) : kAccepted;
  });
  Capture cap;
  d.start();
  d.send(fill(1));
  d.send(fill(2));
  ASSERT_TRUE(d.finish());
  EXPECT_EQ(carried(d.ingest.requests()), (std::vector<std::string>{"TV:demo:1", "TV:demo:2"}));
  auto rejected = named(cap, "tradovate: core rejected a payload");
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].level, Level::Error);
  EXPECT_EQ(field(rejected[0], "detail"), refusal);
  EXPECT_TRUE(d.clock->waits().empty());
  EXPECT_TRUE(named(cap, "tradovate: ingest retry, backing off").empty());
}

TEST(Delivery, StopDuringALongWaitTriesEverythingOnceWithinTheGrace) {
  Delivery d(std::make_shared<fakes::TestClock>(30s));
  d.ingest.answer_all(kDown);
  Capture cap;
  d.start();
  d.send(fill(1));
  ASSERT_TRUE(d.clock->wait_for_real_sleep(30s));
  EXPECT_EQ(d.ingest.count(), 8u);  // seven short waits, then the first 30 s one
  d.send(fill(2));
  d.send(position(3));
  d.send(fill(4));
  d.send(fill(5));
  auto stopped_at = std::chrono::steady_clock::now();
  d.stop->send(true);
  ASSERT_TRUE(d.ended(10s));
  auto all = d.ingest.requests();
  ASSERT_EQ(all.size(), 13u);
  std::vector<velto_testing::Request> flushed(all.begin() + 8, all.end());
  EXPECT_EQ(carried(flushed),
            (std::vector<std::string>{"TV:demo:1", "TV:demo:2", "position", "TV:demo:4", "TV:demo:5"}));
  for (const auto& r : flushed)
    EXPECT_LT(r.at - stopped_at, 1500ms);
  auto warned = named(cap, "tradovate: stop flush grace elapsed — 5 payload(s) undelivered");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, Level::Warn);
  EXPECT_EQ(field(warned[0], "count"), "5");
  EXPECT_EQ(field(warned[0], "fill_ids"), R"(["TV:demo:1", "TV:demo:2", "TV:demo:4", "TV:demo:5"])");

  // The task has gone: what the session hands over now is dropped with a warning.
  cap.clear();
  d.send(fill(6));
  EXPECT_EQ(cap.messages(Level::Warn, kRuntime),
            std::vector<std::string>{"tradovate: delivery channel closed, dropping payload during shutdown"});
}

TEST(Delivery, StopWhileTheApiAcceptsAgainDeliversEverythingQuietly) {
  Delivery d(std::make_shared<fakes::TestClock>(30s));
  std::atomic<bool> up{false};
  d.ingest.answer([&](const velto_testing::Request&) { return up ? kAccepted : kDown; });
  d.start();
  d.send(fill(1));
  ASSERT_TRUE(d.clock->wait_for_real_sleep(30s));
  d.send(fill(2));
  d.send(position(3));
  up = true;
  Capture cap;
  d.stop.reset();  // the stop flag's sender gone counts as a stop
  ASSERT_TRUE(d.ended(10s));
  EXPECT_EQ(d.ingest.count(), 11u);
  EXPECT_TRUE(cap.messages(Level::Warn).empty());
  EXPECT_TRUE(cap.messages(Level::Error).empty());
}

TEST(Delivery, FlushCutsAttemptsAtTheDeadline) {
  Delivery d(std::make_shared<fakes::TestClock>(10s));
  std::atomic<int> seen{0};
  d.ingest.answer([&](const velto_testing::Request&) { return ++seen == 1 ? kDown : Reply::silent(); });
  Capture cap;
  Timings t;
  t.retry_first = 10s;
  t.flush_grace = 300ms;
  d.start(t);
  d.send(fill(0));
  ASSERT_TRUE(d.clock->wait_for_real_sleep(30s));
  for (int i = 1; i <= 25; ++i)
    d.send(fill(i));
  auto stopped_at = std::chrono::steady_clock::now();
  d.stop->send(true);
  ASSERT_TRUE(d.ended(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 3s);
  EXPECT_EQ(d.ingest.count(), 2u);  // the first flush attempt hung until the deadline; no time was left
  auto warned = named(cap, "tradovate: stop flush grace elapsed — 26 payload(s) undelivered");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(field(warned[0], "count"), "26");
  std::string twenty = "[";
  for (int i = 0; i < 20; ++i)
    twenty += (i ? ", " : "") + std::string("\"TV:demo:") + std::to_string(i) + "\"";
  EXPECT_EQ(field(warned[0], "fill_ids"), twenty + "]");
}

TEST(Delivery, AStopWhileIdleLogsNothing) {
  Delivery d;
  d.ingest.answer_all(kAccepted);
  Capture cap;
  d.start();
  d.send(fill(1));
  ASSERT_TRUE(d.ingest.wait_for(1, 5s));
  d.stop->send(true);
  EXPECT_FALSE(d.ended(100ms));  // a stop is heard only during a retry wait
  ASSERT_TRUE(d.finish());
  for (const auto& e : cap.events())
    EXPECT_NE(e.level, Level::Warn) << e.message;
  EXPECT_TRUE(cap.messages(Level::Error).empty());
}

}  // namespace
}  // namespace tradovate_connector::runtime
