// The market-data task against the fake market-data server: sessions, back-off, subscriptions,
// charts and how sessions end.

#include "tradovate_connector/md/market_data.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "fakes/connector_kit.hpp"
#include "fakes/log_events.hpp"
#include "tradovate_connector/md/charts.hpp"
#include "tradovate_connector/records/records.hpp"
#include "velto_log/log.hpp"

namespace tradovate_connector::md {
namespace {

using namespace std::chrono_literals;
using fakes::eventually;
using velto_log::testing::Capture;

constexpr std::string_view kRetryLog = "tradovate md: disconnected, will retry";
constexpr std::string_view kGiveUpLog = "tradovate md: giving up for this session";

Instant instant_at(std::string_view text) {
  return *records::parse_instant(text);
}

// md::run on a strand of its own, its queues held by the test.
struct MdRun {
  // The queues exist from the start, so that commands can be queued before the task runs.
  MdRun() {
    timings = fakes::tenth_timings();
    auto [ctx, crx] = runtime::make_queue<MdCommand>();
    auto [etx, erx] = runtime::make_queue<MdEvent>();
    commands.emplace(std::move(ctx));
    command_rx.emplace(std::move(crx));
    events.emplace(std::move(erx));
    event_tx.emplace(std::move(etx));
  }

  void start(std::optional<std::string> given = std::nullopt) {
    std::string url = given ? *given : server.url();
    done = boost::asio::co_spawn(
        boost::asio::make_strand(rt.tasks()),
        run(std::move(url), tokens, std::move(*command_rx), std::move(*event_tx), stop->subscribe(),
            runtime::Services{rt.tasks(), rt.blocking(), timings, {}}),
        boost::asio::use_future);
    command_rx.reset();
    event_tx.reset();
  }
  void send(MdCommand c) { commands->send(std::move(c)); }
  void hold(std::vector<std::int64_t> ids) { send(MdCommand{MdCommand::HeldContracts{std::move(ids)}}); }
  void backfill(std::uint64_t request_id, std::int64_t contract, Instant from, Instant to) {
    send(MdCommand{MdCommand::Backfill{BackfillRequest{"DEMO-1234-56", request_id, contract, from, to}}});
  }
  // The next event, waiting for it up to the limit.
  std::optional<MdEvent> next(std::chrono::milliseconds limit = 5s) {
    std::optional<MdEvent> e;
    eventually([&] { return (e = events->try_receive()).has_value(); }, limit);
    return e;
  }
  // Events until one of type T comes (the others dropped); none at the limit.
  template <class T>
  std::optional<T> next_of(std::chrono::milliseconds limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto e =
          next(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
      if (!e) break;
      if (auto* t = std::get_if<T>(&e->value)) return *t;
    }
    return std::nullopt;
  }
  bool ended(std::chrono::milliseconds limit = 5s) {
    return done.wait_for(limit) == std::future_status::ready;
  }

  fakes::FakePlatform server;
  std::shared_ptr<fakes::ScriptedTokens> tokens = std::make_shared<fakes::ScriptedTokens>();
  runtime::Timings timings;
  fakes::AsyncRuntime rt;
  std::optional<runtime::WatchSender<bool>> stop{std::in_place, false};
  std::optional<CommandSender> commands;
  std::optional<CommandReceiver> command_rx;
  std::optional<EventReceiver> events;
  std::optional<EventSender> event_tx;
  std::future<void> done;
};

// A server that opens every session and answers requests by a rule (none: never).
void serve(fakes::FakePlatform& server,
           std::function<std::optional<int>(std::string_view endpoint, std::string_view body)> status = {}) {
  server.on_connect([](fakes::Peer& p) { p.send("o"); });
  server.on_frame([status](fakes::Peer& p, const std::string& frame) {
    if (frame == "[]") {
      p.send("h");
      return;
    }
    auto id = fakes::request_id(frame);
    if (!id || !status) return;
    if (auto s = status(fakes::request_endpoint(frame), fakes::request_body(frame)))
      p.send(fmt::format(R"(a[{{"i":{},"s":{}}}])", *id, *s));
  });
}

std::vector<std::string> requests_to(const fakes::Peer& p, std::string_view endpoint) {
  std::vector<std::string> out;
  for (const auto& t : p.texts())
    if (fakes::request_endpoint(t) == endpoint) out.push_back(t);
  return out;
}

TEST(MarketData, NoEndpointMeansUnavailableAndNoConnection) {
  for (std::string url : {"", " \t "}) {
    MdRun md;
    md.start(url);
    auto e = md.next();
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, (MdEvent{MdEvent::Unavailable{"no market-data endpoint configured"}}));
    ASSERT_TRUE(md.ended());
    EXPECT_EQ(md.events->try_receive(), std::nullopt);
    EXPECT_EQ(md.server.accepted(), 0u);
  }
}

TEST(MarketData, BackOffGrowsAndALongSessionResetsIt) {
  MdRun md;
  auto clock = std::make_shared<fakes::TestClock>();
  md.timings.clock = clock;
  std::atomic<int> connections{0};
  md.server.on_connect([&](fakes::Peer& p) {
    // Five sessions that fail before the open frame, then one that lasts, then failures again.
    if (connections++ == 5) {
      p.send("o");
    } else {
      p.drop();
    }
  });
  Capture cap;
  md.start();
  auto lasting = md.server.peer(5);
  ASSERT_TRUE(lasting);
  ASSERT_TRUE(lasting->wait_for_frame("authorize", 5s));
  clock->advance(60s);
  lasting->drop();
  ASSERT_TRUE(eventually([&] { return clock->waits().size() >= 7; }));
  md.stop->send(true);
  ASSERT_TRUE(md.ended());
  auto waits = clock->waits();
  waits.resize(7);
  EXPECT_EQ(waits, (std::vector<std::chrono::nanoseconds>{2s, 5s, 15s, 60s, 60s, 2s, 5s}));
  auto retries = fakes::events_named(cap, std::string(kRetryLog));
  ASSERT_GE(retries.size(), 6u);
  EXPECT_EQ(fakes::field(retries[0], "reason"), "socket ended before open");
  // The peer closes right after it took authorize: the close, or the send it cut short.
  const auto last = fakes::field(retries[5], "reason");
  EXPECT_TRUE(last == "socket closed" || last == "authorize send failed") << last.value_or("(none)");
  EXPECT_EQ(retries[0].target, "tradovate_connector::md");
}

TEST(MarketData, RefusedAuthorizeRetriesWithOrWithoutInvalidating) {
  struct Case {
    int status;
    int invalidations;
    std::string_view reason;
  };
  const Case cases[] = {
      {401, 1, "market data authorization failed (status 401)"},
      {403, 1, "market data authorization failed (status 403)"},
      {400, 1, "market data authorization failed (status 400)"},
      {429, 0, "market data request failed (status 429) — the server could not answer right now"},
      {503, 0, "market data request failed (status 503) — the server could not answer right now"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    MdRun md;
    md.timings.clock = std::make_shared<fakes::TestClock>(1s);  // the 2 s back-off waits for real
    serve(md.server, [&](std::string_view endpoint, std::string_view) -> std::optional<int> {
      if (endpoint == "authorize") return c.status;
      return std::nullopt;
    });
    Capture cap;
    md.start();
    ASSERT_TRUE(eventually([&] { return !fakes::events_named(cap, std::string(kRetryLog)).empty(); }));
    EXPECT_EQ(fakes::field(fakes::events_named(cap, std::string(kRetryLog))[0], "reason"), c.reason);
    EXPECT_EQ(md.tokens->invalidations, c.invalidations);
    md.stop->send(true);
    ASSERT_TRUE(md.ended());
    EXPECT_TRUE(fakes::events_named(cap, std::string(kGiveUpLog)).empty());
  }
}

TEST(MarketData, ARefusedRequestGivesUpForTheRun) {
  const std::string kText =
      "market data request refused (status 404) — the account may have no market-data subscription";
  for (std::string_view refused : {"md/subscribeQuote", "md/unsubscribeQuote", "md/cancelChart"}) {
    SCOPED_TRACE(refused);
    MdRun md;
    serve(md.server, [refused](std::string_view endpoint, std::string_view) -> std::optional<int> {
      if (endpoint == refused) return 404;
      return std::nullopt;
    });
    md.hold({3517});
    Capture cap;
    md.start();
    auto peer = md.server.peer(0);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->wait_for_frame("md/subscribeQuote", 5s));
    if (refused == "md/unsubscribeQuote") md.hold({});
    if (refused == "md/cancelChart") {
      md.backfill(7, 3517, instant_at("2024-05-01T13:45:00Z"), instant_at("2024-05-01T13:50:00Z"));
      auto chart = peer->wait_for_frame("md/getChart", 5s);
      ASSERT_TRUE(chart);
      peer->send(fmt::format(R"(a[{{"i":{},"s":200,"d":{{"historicalId":10,"realtimeId":11}}}}])",
                             *fakes::request_id(chart->text)));
      peer->send(R"(a[{"e":"chart","d":{"charts":[{"id":10,"eoh":true}]}}])");
    }
    auto gone = md.next_of<MdEvent::Unavailable>();
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->text, kText);
    ASSERT_TRUE(md.ended());
    auto logged = fakes::events_named(cap, std::string(kGiveUpLog));
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, velto_log::Level::Warn);
    EXPECT_EQ(fakes::field(logged[0], "reason"), kText);
    EXPECT_EQ(md.server.upgraded(), 1u);  // no reconnect
    if (refused == "md/cancelChart") {
      EXPECT_EQ(requests_to(*peer, "md/cancelChart").size(), 2u);
    }
  }
}

TEST(MarketData, ShutdownEventsStopForQuotasAndReconnectOtherwise) {
  struct Case {
    std::string_view code;
    bool gives_up;
  };
  for (const Case& c : {Case{"DeviceQuotaReached", true}, Case{"IPQuotaReached", true},
                        Case{"devicequotareached", false}, Case{"Maintenance", false}}) {
    SCOPED_TRACE(c.code);
    MdRun md;
    md.timings.clock = std::make_shared<fakes::TestClock>(1s);
    serve(md.server);
    Capture cap;
    md.start();
    auto peer = md.server.peer(0);
    ASSERT_TRUE(peer && peer->wait_for_frame("authorize", 5s));
    peer->send(fmt::format(
        R"(a[{{"e":"shutdown","d":{{"reasonCode":"{}"}}}},{{"e":"md","d":{{"quotes":[)"
        R"({{"contractId":1,"timestamp":"2024-05-01T13:45:10Z","entries":{{"Trade":{{"price":1}}}}}}]}}}}])",
        c.code));
    if (c.gives_up) {
      auto gone = md.next_of<MdEvent::Unavailable>();
      ASSERT_TRUE(gone);
      EXPECT_EQ(gone->text, "market data stopped: " + std::string(c.code) +
                                " — close another session or device to restore it");
      ASSERT_TRUE(md.ended());
    } else {
      ASSERT_TRUE(eventually([&] { return !fakes::events_named(cap, std::string(kRetryLog)).empty(); }));
      EXPECT_EQ(fakes::field(fakes::events_named(cap, std::string(kRetryLog))[0], "reason"), c.code);
      md.stop->send(true);
      ASSERT_TRUE(md.ended());
    }
    // The quote behind the shutdown in the same frame is not read.
    while (auto e = md.events->try_receive())
      EXPECT_FALSE(std::holds_alternative<MdEvent::Quote>(e->value));
  }
}

TEST(MarketData, CloseFramesAndSilence) {
  struct Case {
    std::string_view name;
    std::function<void(fakes::Peer&)> act;  // after the open frame
    bool before_open;
    std::string_view reason;
  };
  const Case cases[] = {
      {"close frame before open", [](fakes::Peer& p) { p.send("c"); }, true, "close frame before open"},
      {"close frame with a reason", [](fakes::Peer& p) { p.send(R"(c[4000,"session evicted"])"); }, false,
       "session evicted"},
      {"close frame", [](fakes::Peer& p) { p.send("c"); }, false, "close frame"},
      {"websocket close before open", [](fakes::Peer& p) { p.close(1000, "Unauthorized"); }, true,
       "close frame before open"},
      {"websocket close", [](fakes::Peer& p) { p.close(1000, "Unauthorized"); }, false, "close frame"},
      {"silence", [](fakes::Peer&) {}, false, "no inbound frame within liveness timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MdRun md;
    md.timings.clock = std::make_shared<fakes::TestClock>(1s);
    // After the open frame the server acts once authorize is in, so that authorize's send never
    // races the close.
    md.server.on_connect([&](fakes::Peer& p) {
      if (!c.before_open) {
        p.send("o");
        return;
      }
      c.act(p);
    });
    md.server.on_frame([&](fakes::Peer& p, const std::string& frame) {
      if (!c.before_open && frame.starts_with("authorize\n")) c.act(p);
    });
    Capture cap;
    auto started = std::chrono::steady_clock::now();
    md.start();
    ASSERT_TRUE(eventually([&] { return !fakes::events_named(cap, std::string(kRetryLog)).empty(); }));
    EXPECT_EQ(fakes::field(fakes::events_named(cap, std::string(kRetryLog))[0], "reason"), c.reason);
    if (c.name == "silence") {
      EXPECT_GE(std::chrono::steady_clock::now() - started, md.timings.md_liveness);
    }
    // The first pass's gap if the session got that far, then the one of the retry.
    std::size_t gaps = 0;
    while (auto e = md.events->try_receive())
      gaps += std::holds_alternative<MdEvent::Gap>(e->value);
    EXPECT_EQ(gaps, c.before_open ? 1u : 2u);
    md.stop->send(true);
    ASSERT_TRUE(md.ended());
  }
}

TEST(MarketData, SubscriptionsFollowTheHeldContracts) {
  MdRun md;
  md.timings.clock = std::make_shared<fakes::TestClock>(1s);
  serve(md.server);
  md.hold({3600, 3517});
  md.start();
  auto peer = md.server.peer(0);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->wait_for_frames(3, 5s));
  EXPECT_EQ(peer->texts()[0], "authorize\n1\n\nplatform-token");
  EXPECT_EQ(requests_to(*peer, "md/subscribeQuote"),
            (std::vector<std::string>{"md/subscribeQuote\n2\n\n{\"symbol\":3517}",
                                      "md/subscribeQuote\n3\n\n{\"symbol\":3600}"}));
  auto gap = md.next();
  ASSERT_TRUE(gap);
  EXPECT_TRUE(std::holds_alternative<MdEvent::Gap>(gap->value));  // after the first pass

  // One contract dropped, one added: one unsubscribe and one subscribe, nothing for the other.
  md.hold({3517, 3700});
  ASSERT_TRUE(eventually([&] { return requests_to(*peer, "md/unsubscribeQuote").size() == 1; }));
  EXPECT_EQ(requests_to(*peer, "md/subscribeQuote").back(), "md/subscribeQuote\n4\n\n{\"symbol\":3700}");
  EXPECT_EQ(requests_to(*peer, "md/unsubscribeQuote")[0], "md/unsubscribeQuote\n5\n\n{\"symbol\":3600}");
  EXPECT_EQ(requests_to(*peer, "md/subscribeQuote").size(), 3u);

  // Quotes arrive one event each; malformed ones are skipped.
  peer->send(
      R"(a[{"e":"md","d":{"quotes":[)"
      R"({"contractId":3517.0,"timestamp":"2024-05-01T13:45:10Z","entries":{"Trade":{"price":5201.25}}},)"
      R"({"contractId":3517,"timestamp":"13:45","entries":{"Trade":{"price":5201.5}}},)"
      R"({"contractId":3517,"timestamp":"2024-05-01T13:45:11Z","entries":{"Trade":{"price":5202}}}]}}])");
  auto quote = md.next_of<MdEvent::Quote>();
  ASSERT_TRUE(quote);
  EXPECT_EQ(*quote, (MdEvent::Quote{3517, 5202.0, instant_at("2024-05-01T13:45:11Z")}));

  // A new session subscribes to everything again, counting its ids afresh.
  peer->drop();
  auto again = md.server.peer(1, 10s);
  ASSERT_TRUE(again);
  ASSERT_TRUE(eventually([&] { return requests_to(*again, "md/subscribeQuote").size() == 2; }));
  EXPECT_EQ(requests_to(*again, "md/subscribeQuote")[0], "md/subscribeQuote\n2\n\n{\"symbol\":3517}");
  md.stop->send(true);
  ASSERT_TRUE(md.ended());
}

TEST(MarketData, AStopWhileWaitingForTheOpenFrameClosesWithoutAGap) {
  MdRun md;
  md.start();
  auto peer = md.server.peer(0);
  ASSERT_TRUE(peer);
  std::this_thread::sleep_for(50ms);
  md.stop->send(true);
  ASSERT_TRUE(md.ended());
  ASSERT_TRUE(peer->wait_for_end(5s));
  EXPECT_EQ(peer->client_close_was_empty(), true);
  EXPECT_EQ(md.events->try_receive(), std::nullopt);
}

TEST(MarketData, BackfillsBetweenSessionsAreAnsweredAtOnce) {
  MdRun md;
  auto clock = std::make_shared<fakes::TestClock>(1s);  // the 2 s back-off waits for real
  md.timings.clock = clock;
  md.server.on_connect([](fakes::Peer& p) { p.drop(); });
  md.backfill(1, 3517, instant_at("2024-05-01T13:45:00Z"), instant_at("2024-05-01T13:50:00Z"));  // queued before the start
  md.start();
  auto first = md.next_of<MdEvent::BackfillAnswer>();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (MdEvent::BackfillAnswer{"DEMO-1234-56", std::nullopt, 1, 3517}));
  ASSERT_TRUE(clock->wait_for_real_sleep(5000ms));
  // Halfway through the 2 s wait: a wait that started over on a command would end 2 s from here.
  std::this_thread::sleep_for(1s);
  auto asked = std::chrono::steady_clock::now();
  md.backfill(2, 3600, instant_at("2024-05-01T13:45:00Z"), instant_at("2024-05-01T13:50:00Z"));
  auto second = md.next_of<MdEvent::BackfillAnswer>(1s);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->request_id, 2u);
  EXPECT_EQ(second->excursion, std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 500ms);
  // The held list given in the wait is used by the next session; the wait's end did not move.
  md.hold({3517});
  EXPECT_EQ(md.server.accepted(), 1u);
  ASSERT_TRUE(eventually([&] { return md.server.accepted() == 2; }, 3s));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1700ms);
  md.send(MdCommand{MdCommand::Shutdown{}});
  ASSERT_TRUE(md.ended());
}

// A session that answers requests of a chart by the test's script.
struct ChartSession : MdRun {
  ChartSession() {
    timings.chart_expiry = 300ms;
    timings.clock = std::make_shared<fakes::TestClock>(1s);
    serve(server);
    start();
    peer = server.peer(0);
    if (peer) peer->wait_for_frame("authorize", 5s);
    next_of<MdEvent::Gap>();
  }
  // Asks for a chart and answers with the subscription ids; the request's id.
  std::uint64_t ask(std::uint64_t request_id,
                    std::string subscriptions = R"("historicalId":10,"realtimeId":10)") {
    std::size_t before = requests_to(*peer, "md/getChart").size();
    backfill(request_id, 3517, instant_at("2024-05-01T13:45:10.250Z"), instant_at("2024-05-01T14:02:00Z"));
    eventually([&] { return requests_to(*peer, "md/getChart").size() > before; });
    auto id = *fakes::request_id(requests_to(*peer, "md/getChart").back());
    if (!subscriptions.empty())
      peer->send(fmt::format(R"(a[{{"i":{},"s":200,"d":{{{}}}}}])", id, subscriptions));
    return id;
  }
  std::shared_ptr<fakes::Peer> peer;
};

std::string ticks_element(int id, bool eoh, const std::string& tks) {
  const std::int64_t bt = instant_at("2024-05-01T13:45:10Z").unix_millis();
  return fmt::format(R"({{"id":{},"eoh":{},"bp":20800,"bt":{},"ts":0.25,"tks":[{}]}})", id,
                     eoh ? "true" : "false", bt, tks);
}

TEST(MarketDataCharts, AnsweredFromTheTicksOfTheHold) {
  ChartSession s;
  ASSERT_TRUE(s.peer);
  std::uint64_t id = s.ask(41);
  EXPECT_EQ(fakes::request_body(requests_to(*s.peer, "md/getChart")[0]),
            chart_request_body(3517, instant_at("2024-05-01T13:45:10.250Z"), instant_at("2024-05-01T14:02:00Z")));
  // Ticks at 13:45:11.5, 12, 13, 14, one before the window; two batches, the second ends it.
  s.peer->send(R"(a[{"e":"chart","d":{"charts":[)" +
               ticks_element(10, false, R"({"t":-1000,"p":100},{"t":1500,"p":4},{"t":2000,"p":14})") +
               "]}}]");
  s.peer->send(R"(a[{"e":"chart","d":{"charts":[)" +
               ticks_element(10, true, R"({"t":3000,"p":14},{"t":4000,"p":-4})") + "]}}]");
  auto answer = s.next_of<MdEvent::BackfillAnswer>();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->request_id, 41u);
  EXPECT_EQ(answer->contract_id, 3517);
  EXPECT_EQ(answer->account, "DEMO-1234-56");
  ASSERT_TRUE(answer->excursion);
  EXPECT_EQ(*answer->excursion,
            (HoldExcursion{5203.5, instant_at("2024-05-01T13:45:12Z"), 5199.0, instant_at("2024-05-01T13:45:14Z"), false}));
  // Equal historic and realtime ids: one cancel.
  ASSERT_TRUE(eventually([&] { return requests_to(*s.peer, "md/cancelChart").size() == 1; }));
  EXPECT_EQ(fakes::request_body(requests_to(*s.peer, "md/cancelChart")[0]), R"({"subscriptionId":10})");
  EXPECT_EQ(*fakes::request_id(requests_to(*s.peer, "md/cancelChart")[0]), id + 1);
  s.stop->send(true);
  ASSERT_TRUE(s.ended());
}

TEST(MarketDataCharts, RefusedExpiredLateAndOversizedCharts) {
  ChartSession s;
  ASSERT_TRUE(s.peer);
  Capture cap;
  // A refused chart is answered without excursion; the session goes on.
  std::uint64_t refused = s.ask(1, "");
  s.peer->send(fmt::format(R"(a[{{"i":{},"s":404}}])", refused));
  auto answer = s.next_of<MdEvent::BackfillAnswer>();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->excursion, std::nullopt);
  auto info = fakes::events_named(
      cap, "tradovate md: chart request refused — the hold keeps its live partial excursion");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(fakes::field(info[0], "status"), "404");

  // No end of history: expired 30 s (scaled) after the request, its subscription cancelled.
  auto sent = std::chrono::steady_clock::now();
  std::uint64_t silent = s.ask(2, R"("historicalId":20,"realtimeId":21)");
  answer = s.next_of<MdEvent::BackfillAnswer>(3s);
  ASSERT_TRUE(answer);
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 300ms);
  EXPECT_EQ(answer->request_id, 2u);
  EXPECT_EQ(answer->excursion, std::nullopt);
  ASSERT_TRUE(eventually([&] { return requests_to(*s.peer, "md/cancelChart").size() == 2; }));
  // Its late answer releases what it names, at debug level.
  s.peer->send(fmt::format(R"(a[{{"i":{},"s":200,"d":{{"historicalId":22,"realtimeId":22}}}}])", silent));
  ASSERT_TRUE(eventually([&] { return requests_to(*s.peer, "md/cancelChart").size() == 4; }));
  auto late = fakes::events_named(
      cap, "tradovate md: late chart response for a retired request — swallowed, subscriptions released");
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].level, velto_log::Level::Debug);
  EXPECT_EQ(fakes::field(late[0], "subscriptions"), "2");
  // Data that comes after its chart expired belongs to nothing.
  s.peer->send(R"(a[{"e":"chart","d":{"charts":[)" + ticks_element(20, true, R"({"t":1500,"p":4})") + "]}}]");

  // More than 200,000 ticks cut the chart.
  s.ask(3, R"("historicalId":30)");
  std::string many;
  for (int i = 0; i < 200'001; ++i)
    many += (i ? "," : "") + std::string(R"({"t":1500,"p":4})");
  s.peer->send(R"(a[{"e":"chart","d":{"charts":[)" + ticks_element(30, false, many) + "]}}]");
  answer = s.next_of<MdEvent::BackfillAnswer>(20s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->request_id, 3u);
  EXPECT_EQ(answer->excursion, std::nullopt);
  EXPECT_TRUE(fakes::events_named(cap, std::string(kRetryLog)).empty());
  s.stop->send(true);
  ASSERT_TRUE(s.ended());
}

TEST(MarketDataCharts, OnlyTheLast64RetiredIdsAreRemembered) {
  ChartSession s;
  ASSERT_TRUE(s.peer);
  std::vector<std::uint64_t> ids;
  for (std::uint64_t n = 0; n < 65; ++n) {
    ids.push_back(s.ask(n, ""));
    s.peer->send(fmt::format(R"(a[{{"i":{},"s":404}}])", ids.back()));
    ASSERT_TRUE(s.next_of<MdEvent::BackfillAnswer>());
  }
  // The second chart is still remembered: its late answer is released.
  s.peer->send(fmt::format(R"(a[{{"i":{},"s":200,"d":{{"historicalId":90}}}}])", ids[1]));
  ASSERT_TRUE(eventually([&] { return requests_to(*s.peer, "md/cancelChart").size() == 1; }));
  // The first, retired 65 charts ago, is an ordinary response again: refused, it ends the run.
  s.peer->send(fmt::format(R"(a[{{"i":{},"s":404}}])", ids[0]));
  auto gone = s.next_of<MdEvent::Unavailable>();
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->text.starts_with("market data request refused (status 404)"));
  ASSERT_TRUE(s.ended());
}

TEST(MarketDataCharts, ChartsOfAnEndedSessionAreAnsweredWithoutExcursion) {
  ChartSession s;
  ASSERT_TRUE(s.peer);
  s.ask(5);
  s.ask(6);
  s.peer->drop();
  std::vector<std::uint64_t> answered;
  for (int i = 0; i < 2; ++i) {
    auto a = s.next_of<MdEvent::BackfillAnswer>();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->excursion, std::nullopt);
    answered.push_back(a->request_id);
  }
  std::sort(answered.begin(), answered.end());
  EXPECT_EQ(answered, (std::vector<std::uint64_t>{5, 6}));
  s.stop->send(true);
  ASSERT_TRUE(s.ended());
}

}  // namespace
}  // namespace tradovate_connector::md
