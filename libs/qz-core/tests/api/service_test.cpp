// The service around the router: the port it binds, the endpoint file it publishes and the
// warning it sends when trade capture cannot start. Every port here is picked by the kernel, so
// tests running at the same time never collide; the fixed range is checked in api_sidecar_test.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "api/support.hpp"
#include "qz_core/notify.hpp"
#include "qz_core/recovery/recovery.hpp"
#include "qz_core/sidecar/endpoint.hpp"
#include "velto_log/log.hpp"

using namespace api_test;
using testing::HasSubstr;
using velto_log::Level;

namespace {

// Opening fills, each on a connection of its own, sent without waiting for their answers.
std::deque<Client> send_fills(Harness& h, int n) {
  std::deque<Client> fills;
  for (int i = 0; i < n; ++i) {
    fills.emplace_back(h.port());
    fills.back().send(
        Client::format("POST", "/v1/fills", {bearer(), kJson},
                       fill_json("w" + std::to_string(i), "buy", 1, 100.0, "2025-05-01T14:03:22Z")));
  }
  return fills;
}

// Waits up to 10 s for `n` fills to have been read ("fill received"); how many were.
std::ptrdiff_t wait_for_received(const velto_log::testing::Capture& cap, std::ptrdiff_t n) {
  auto received = [&] {
    auto m = cap.messages(Level::Info, "qz_core::api");
    return std::count(m.begin(), m.end(), "fill received");
  };
  for (int i = 0; i < 1000 && received() < n; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return received();
}

// The service on three workers with the engine's lock held by the test, and `n` opening fills
// sent on connections of their own, waiting for the engine once `read` of them have been read.
struct FillsAtAHeldEngine {
  velto_log::testing::Capture cap;
  Harness h{[] {
    Harness::Options o;
    o.worker_threads = 3;
    return o;
  }()};
  std::unique_lock<std::mutex> engine;
  std::deque<Client> fills;

  FillsAtAHeldEngine(int n, std::ptrdiff_t read) {
    if (!h.start()) throw std::runtime_error("the API did not start");
    engine = std::unique_lock(h.engine().mutex);
    fills = send_fills(h, n);
    EXPECT_GE(wait_for_received(cap, read), read);
  }
};

}  // namespace

TEST(ApiService, FallbackPortWhenTheFirstIsTaken) {
  velto_log::testing::Capture cap;
  TakenPort busy;
  std::uint16_t next = free_port();
  Harness::Options o;
  o.candidates = std::vector<std::uint16_t>{busy.port(), next};
  Harness h(o);
  ASSERT_EQ(h.start(), next);

  auto endpoint = qz_core::sidecar::read_endpoint(h.data_dir());
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->base_url, "http://127.0.0.1:" + std::to_string(next));
  EXPECT_EQ(endpoint->token, kToken);
  EXPECT_EQ(h.client().request("GET", "/v1/health", {bearer()}).status, 200u);

  EXPECT_EQ(cap.messages(Level::Warn, "qz_core::sidecar").size(), 1u);
  EXPECT_THAT(cap.messages(Level::Warn, "app_lib::core"),
              testing::ElementsAre("qz-core API bound fallback port " + std::to_string(next) +
                                   " (default 8765 was busy); sidecar.json advertises the real port"));
  EXPECT_TRUE(cap.messages(Level::Info, "app_lib::core").empty());
  EXPECT_TRUE(h.events().empty());
}

TEST(ApiService, ARestartKeepsItsPortWhileOldConnectionsLinger) {
  Harness::Options o;
  o.candidates = std::vector<std::uint16_t>{free_port(), free_port()};
  const std::uint16_t port = o.candidates->front();
  {
    Harness first(o);
    ASSERT_EQ(first.start(), port);
    // The service closes these first, so their ends on its port linger in TIME_WAIT.
    for (int i = 0; i < 3; ++i) {
      Client c = first.client();
      EXPECT_EQ(c.request("GET", "/v1/health", {bearer(), "Connection: close"}).status, 200u);
      EXPECT_TRUE(c.closed_by_server());
    }
  }
  Harness again(o);
  EXPECT_EQ(again.start(), port);
}

TEST(ApiService, AllPortsTaken) {
  velto_log::testing::Capture cap;
  std::vector<std::unique_ptr<TakenPort>> busy;
  std::vector<std::uint16_t> ports;
  std::string list;
  for (int i = 0; i < 10; ++i) {
    busy.push_back(std::make_unique<TakenPort>());
    ports.push_back(busy.back()->port());
    list += (i ? ", " : "") + std::to_string(ports.back());
  }
  Harness::Options o;
  o.candidates = ports;
  Harness h(o);
  // An endpoint file of an earlier run must not survive: posters would find a stale port.
  ASSERT_TRUE(qz_core::sidecar::write_endpoint(h.data_dir(), 8765, kToken));

  EXPECT_EQ(h.start(), std::nullopt);
  h.join();

  EXPECT_FALSE(std::filesystem::exists(h.data_dir() / "sidecar.json"));
  EXPECT_EQ(cap.messages(Level::Warn, "qz_core::sidecar").size(), 10u);
  auto errors = cap.messages(Level::Error, "app_lib::core");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0],
              testing::StartsWith("qz-core API: could not bind 127.0.0.1 on any of [" + list + "] ("));
  EXPECT_THAT(errors[0], testing::EndsWith("); trade capture unavailable this session"));
  EXPECT_THAT(
      h.events(),
      testing::ElementsAre(
          "recording://warning "
          R"({"kind":"trade-capture-down","detail":"Trade capture is unavailable — the local port is in use by )"
          R"(another program, so fills and positions won't be recorded this session. Close the other program )"
          R"(and restart Velto."})"));
}

TEST(ApiService, ServesWhenTheEndpointFileCannotBeWritten) {
  velto_log::testing::Capture cap;
  Harness::Options o;
  o.data_dir_is_file = true;
  Harness h(o);
  ASSERT_TRUE(h.start());
  EXPECT_EQ(h.client().request("GET", "/v1/health", {bearer()}).status, 200u);
  auto warns = cap.messages(Level::Warn, "app_lib::core");
  ASSERT_GE(warns.size(), 1u);
  EXPECT_THAT(warns[0],
              testing::StartsWith("qz-core API: bound 127.0.0.1:" + std::to_string(h.port()) +
                                  " but could not write sidecar discovery file (create storage dir " +
                                  h.data_dir().string() + ": "));
  EXPECT_THAT(warns[0], testing::EndsWith("); sidecars must be given the endpoint manually"));
}

TEST(ApiService, EndpointFileIsPublishedOnStart) {
  Harness h;
  ASSERT_TRUE(h.start());
  EXPECT_EQ(velto_testing::read_file(h.data_dir() / "sidecar.json"),
            "{\n  \"base_url\": \"http://127.0.0.1:" + std::to_string(h.port()) + "\",\n  \"token\": \"" +
                kToken + "\",\n  \"api_version\": \"v1\"\n}");
}

// Fills that wait for the engine's lock must not hold every worker: with the lock held here, four
// fills on three workers, a health poll is still answered. (Two of the fills reach the lock on
// workers of their own; the others wait without one.)
TEST(ApiService, HealthIsAnsweredWhileFillsWaitForTheEngine) {
  FillsAtAHeldEngine held(4, 2);
  Harness& h = held.h;
  // Time for the other two to be read; were they to wait on workers, one would take the last.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  auto health = std::async(std::launch::async,
                           [&] { return h.client().request("GET", "/v1/health", {bearer()}).status; });
  const bool answered = health.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  held.engine.unlock();
  EXPECT_TRUE(answered) << "the health poll waited for the fills";
  EXPECT_EQ(health.get(), 200u);
  for (Client& c : held.fills)
    EXPECT_EQ(c.read_response().status, 202u);
  EXPECT_EQ(h.query_one<std::int64_t>("SELECT COUNT(*) FROM fills",
                                      [](const store::Statement& r) { return r.integer(0).value(); }),
            4);
}

// A stop while fills wait for their turn behind one that holds the engine: once the service has
// ended, every connection is closed and nothing of the service still holds the journal.
TEST(ApiService, AStopLetsGoOfFillsStillWaitingForTheirTurn) {
  FillsAtAHeldEngine held(4, 4);
  Harness& h = held.h;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  // The stop ends the runtime while the first fill still holds a worker at the engine's lock.
  std::thread stopping([&] { h.stop(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  held.engine.unlock();
  stopping.join();

  for (std::size_t i = 0; i < held.fills.size(); ++i) {
    SCOPED_TRACE(i);
    Client& c = held.fills[i];
    std::atomic<bool> gave_up{false};
    auto closed = std::async(std::launch::async, [&] {
      std::array<char, 512> bytes;
      boost::system::error_code ec;
      while (!ec)
        c.socket().read_some(asio::buffer(bytes), ec);
      return !gave_up && (ec == asio::error::eof || ec == asio::error::connection_reset);
    });
    if (closed.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      gave_up = true;
      boost::system::error_code ignored;
      c.socket().shutdown(tcp::socket::shutdown_both, ignored);
    }
    EXPECT_TRUE(closed.get()) << "the connection was left open";
  }
  EXPECT_EQ(h.shared_journal().use_count(), 2) << "the journal is still held";
}

// A fill request that ends before the engine (a refused token, a bad body, an invalid fill, a
// connection test) is answered while other fills wait for the engine's lock, not queued behind
// them.
TEST(ApiService, FillsAnsweredBeforeTheEngineDoNotWaitForIt) {
  FillsAtAHeldEngine held(2, 2);
  Harness& h = held.h;

  struct Case {
    const char* name;
    std::vector<std::string> headers;
    std::string body;
    unsigned status;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"no token", {kJson}, fill_json("a", "buy", 1, 100.0), 401u, ""},
      {"not JSON", {bearer(), "Content-Type: text/plain"}, fill_json("b", "buy", 1, 100.0), 415u, ""},
      {"bad JSON", {bearer(), kJson}, "{", 400u, ""},
      {"invalid fill",
       {bearer(), kJson},
       fill_json("c", "buy", 0, 100.0),
       400u,
       R"({"detail":"size must be greater than 0","error":"invalid_fill"})"},
      {"connection test",
       {bearer(), kJson, "x-velto-test: nobody"},
       fill_json("d", "buy", 1, 100.0),
       200u,
       R"({"result":"test_unknown_nonce"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = std::async(std::launch::async,
                             [&] { return h.client().request("POST", "/v1/fills", c.headers, c.body); });
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "answered only after the waiting fills";
    Response r = answer.get();
    EXPECT_EQ(r.status, c.status);
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer);
    }
  }

  held.engine.unlock();
  for (Client& c : held.fills)
    EXPECT_EQ(c.read_response().status, 202u);
  EXPECT_EQ(h.count("fills"), 2);
}

// The second trade closes after a settings save changed the shared timing: its window must come
// from the new values, not from a copy taken at start. A lead-in no window can hold shows which
// timing the job used: its window fails to compute and the trade is 'failed'.
TEST(ApiService, ClosedTradesGoToTheirClipJobs) {
  velto_log::testing::Capture cap;
  Harness::Options o;
  o.real_clip_jobs = true;
  Harness h(o);
  ASSERT_TRUE(h.start());
  auto statuses = qz_core::notify::subscribe_clip_status();
  Client c = h.client();
  auto round_trip = [&](const std::string& n, const std::string& entry, const std::string& exit) {
    EXPECT_EQ(
        c.request("POST", "/v1/fills", {bearer(), kJson}, fill_json("o" + n, "buy", 1, 100.0, entry)).status,
        202u);
    EXPECT_EQ(
        c.request("POST", "/v1/fills", {bearer(), kJson}, fill_json("c" + n, "sell", 1, 101.0, exit)).status,
        202u);
    auto event = statuses.recv_for(std::chrono::seconds(60));
    EXPECT_TRUE(qz_core::recovery::wait_inflight_drained(*h.inflight, std::chrono::seconds(60)));
    return event;
  };

  // Nothing is being recorded, so the job finds no footage.
  auto first = round_trip("1", "2025-05-01T14:03:22Z", "2025-05-01T14:04:00Z");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, "no_footage");
  EXPECT_EQ(h.query_one<std::string>("SELECT id FROM trades",
                                     [](const store::Statement& r) { return r.text(0).value(); }),
            first->trade_id);
  EXPECT_EQ(h.query_one<std::string>("SELECT clip_status FROM trades",
                                     [](const store::Statement& r) { return r.text(0).value(); }),
            "no_footage");
  EXPECT_TRUE(cap.messages(Level::Error, "qz_core::api").empty());

  h.clip_timing->set(qz_core::clip::ClipTiming{std::numeric_limits<std::int64_t>::max(), 15, 600, 4});
  auto second = round_trip("2", "2025-05-01T14:05:00Z", "2025-05-01T14:06:00Z");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, "failed");
  EXPECT_THAT(cap.messages(Level::Error, "qz_core::api"),
              testing::ElementsAre(HasSubstr("clip window out of range")));
}

TEST(ApiService, RecoverySweep) {
  velto_log::testing::Capture cap;
  Harness h;
  auto inflight = qz_core::recovery::make_inflight_counter();
  auto timing = std::make_shared<qz_core::clip::SharedClipTiming>();
  auto run = [&] {
    api::recovery_sweep_task(
        {h.root() / "clips", h.root() / "sessions", h.shared_journal(), timing, inflight});
    EXPECT_EQ(qz_core::recovery::inflight_count(*inflight), 0u);
  };

  run();
  EXPECT_TRUE(cap.messages(Level::Info, "app_lib::core").empty());

  qz_core::Trade t;
  t.id = "t1";
  t.instrument = "NQ";
  t.account = "A";
  t.entry_ts = velto_time::Instant{1746108000, 0};
  t.exit_ts = velto_time::Instant{1746108060, 0};
  ASSERT_TRUE(qz_core::orchestrator::store_pending(h.journal(), t));
  run();
  EXPECT_THAT(cap.messages(Level::Info, "app_lib::core"),
              testing::ElementsAre("recovery: re-processed 1 trade(s) stuck in 'pending'"));

  auto other = store::Connection::open(h.root() / "app.db");
  ASSERT_TRUE(other);
  ASSERT_TRUE(store::execute(*other, "BEGIN EXCLUSIVE"));
  run();
  EXPECT_THAT(cap.messages(Level::Warn, "app_lib::core"),
              testing::ElementsAre(testing::StartsWith("recovery: pending-clip sweep failed: ")));
}
