// The trading session against the fake platform: what it sends and when, and how it ends.

#include "tradovate_connector/runtime/session.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/post.hpp>

#include "fakes/connector_kit.hpp"
#include "fakes/log_events.hpp"
#include "tradovate_connector/frames/frames.hpp"
#include "velto_log/log.hpp"

namespace tradovate_connector::runtime {
namespace {

using namespace std::chrono_literals;
using fakes::ConnectorRun;
using fakes::tenth_timings;
using fakes::TradingScript;
using Kind = ConnectorState::Kind;
using velto_log::testing::Capture;

constexpr std::string_view kSync =
    "user/syncrequest\n2\n\n"
    R"({"entityTypes":["user","account","cashBalance","fill","fillPair","order","position"],"splitResponses":true})";

// The reason fields of the supervisor's records of session ends, in order.
[[maybe_unused]] std::vector<std::string> ends(const Capture& cap, std::string_view message) {
  std::vector<std::string> out;
  for (const auto& e : fakes::events_named(cap, message))
    out.push_back(fakes::field(e, "reason").value_or("?"));
  return out;
}

double ms_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

TEST(TradingSession, AuthorizeThenSyncThenHeartbeatsOnTime) {
  ConnectorRun run;
  TradingScript{}.install(run.platform);
  Timings t = tenth_timings();
  t.heartbeat = 500ms;
  t.liveness = 3s;
  run.start(t);
  auto peer = run.platform.peer(0);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(run.wait_for(Kind::Connected));
  ASSERT_TRUE(peer->wait_for_frames(5, 5s));
  auto frames = peer->frames();
  EXPECT_EQ(frames[0].text, "authorize\n1\n\nplatform-token");
  EXPECT_EQ(frames[1].text, kSync);
  for (std::size_t i = 2; i < 5; ++i)
    EXPECT_EQ(frames[i].text, "[]");
  EXPECT_LT(ms_between(frames[1].at, frames[2].at), 50.0);
  EXPECT_NEAR(ms_between(frames[2].at, frames[3].at), 500.0, 50.0);
  EXPECT_NEAR(ms_between(frames[3].at, frames[4].at), 500.0, 50.0);

  // The connector's threads stall for two periods: one heartbeat after it, then the period again.
  std::latch both(2);
  for (int i = 0; i < 2; ++i)
    boost::asio::post(run.rt.tasks(), [&both] {
      both.arrive_and_wait();
      std::this_thread::sleep_for(1s);
    });
  auto stalled_from = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1s);
  std::size_t before = peer->frames().size();
  ASSERT_TRUE(peer->wait_for_frames(before + 3, 5s));
  std::vector<fakes::ClientFrame> after;
  for (const auto& f : peer->frames())
    if (f.at > stalled_from + 900ms) after.push_back(f);
  ASSERT_GE(after.size(), 3u);
  EXPECT_NEAR(ms_between(after[0].at, after[1].at), 500.0, 50.0);
  EXPECT_NEAR(ms_between(after[1].at, after[2].at), 500.0, 50.0);
  run.handle->stop();
  ASSERT_TRUE(run.wait_for(Kind::Disconnected));
  ASSERT_TRUE(peer->wait_for_end(5s));
  EXPECT_EQ(peer->client_close_was_empty(), true);
}

// How each way of ending a session is classified and worded.
TEST(TradingSession, Ends) {
  using Script = std::function<void(fakes::FakePlatform&)>;
  struct Case {
    std::string_view name;
    Script script;
    std::string_view record;  // the supervisor's record of the end
    std::string_view reason;
  };
  const std::string_view kAuth = "tradovate: auth-class disconnect";
  const std::string_view kTransport = "tradovate: transport disconnect";
  auto answering = [](int authorize, std::string sync, std::string after = {}) -> Script {
    return [=](fakes::FakePlatform& platform) {
      platform.on_connect([](fakes::Peer& p) { p.send("o"); });
      platform.on_frame([=](fakes::Peer& p, const std::string& frame) {
        if (frame.starts_with("authorize\n")) p.send("a[{\"i\":1,\"s\":" + std::to_string(authorize) + "}]");
        if (frame.starts_with("user/syncrequest\n")) {
          p.send(sync);
          if (!after.empty()) p.send(after);
        }
      });
    };
  };
  const std::string kSnapshot = R"(a[{"i":2,"s":200,"d":{"accounts":[],"contracts":[],"fills":[]}}])";
  const Case cases[] = {
      {"open frame too late",
       [](fakes::FakePlatform& platform) {
         platform.on_connect([](fakes::Peer& p) {
           // Heartbeat frames every 100 ms do not move the deadline; the open frame comes at 1.1 s.
           for (int i = 0; i < 11; ++i)
             p.send_later(std::chrono::milliseconds(100 * i), "h");
           p.send_later(1100ms, "o");
         });
       },
       kTransport, "no open frame within timeout"},
      {"silent after the open frame", answering(200, kSnapshot), kTransport,
       "no inbound frame within liveness timeout"},
      {"authorize refused", answering(401, kSnapshot), kAuth, "authorize returned Some(401)"},
      {"authorize refused after the snapshot", answering(200, kSnapshot, R"(a[{"i":1,"s":401}])"), kAuth,
       "authorize returned Some(401)"},
      {"sync refused as unauthorised", answering(200, R"(a[{"i":2,"s":403}])"), kAuth,
       "syncrequest returned Some(403)"},
      {"sync failed", answering(200, R"(a[{"i":2,"s":500}])"), kTransport, "syncrequest returned Some(500)"},
      {"close frame naming a refusal", answering(200, kSnapshot, R"(c[4000,"Access DENIED"])"), kAuth,
       "Access DENIED"},
      {"close frame before the open frame",
       [](fakes::FakePlatform& platform) { platform.on_connect([](fakes::Peer& p) { p.send("c"); }); },
       kTransport, ""},
      {"websocket close without payload",
       [](fakes::FakePlatform& platform) {
         platform.on_connect([](fakes::Peer& p) { p.send("o"); });
         platform.on_frame([](fakes::Peer& p, const std::string& frame) {
           if (frame.starts_with("user/syncrequest")) p.close();
         });
       },
       kTransport, ""},
      {"websocket close with a reason",
       [](fakes::FakePlatform& platform) {
         platform.on_connect([](fakes::Peer& p) { p.send("o"); });
         platform.on_frame([](fakes::Peer& p, const std::string& frame) {
           if (frame.starts_with("user/syncrequest")) p.close(1001, "going away");
         });
       },
       kTransport, "going away"},
      {"connection dropped",
       [](fakes::FakePlatform& platform) {
         platform.on_connect([](fakes::Peer& p) { p.send("o"); });
         platform.on_frame([](fakes::Peer& p, const std::string& frame) {
           if (frame.starts_with("user/syncrequest")) p.drop();
         });
       },
       kTransport, "socket ended"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectorRun run;
    c.script(run.platform);
    Capture cap;
    run.start();
    ASSERT_TRUE(fakes::eventually([&] {
      return !fakes::events_named(cap, std::string(kAuth)).empty() ||
             !fakes::events_named(cap, std::string(kTransport)).empty();
    }));
    const auto noticed = std::chrono::steady_clock::now();
    run.handle->stop();
    // A stop that comes late under load can find the connector given up after its third refusal.
    ASSERT_TRUE(fakes::eventually([&] {
      return run.kind() == Kind::Disconnected || (c.record == kAuth && run.kind() == Kind::Stopped);
    }));
    std::vector<std::string> got = ends(cap, c.record);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], c.reason);
    if (c.record == kAuth) {
      EXPECT_GE(run.tokens->invalidations, 1);
    }
    if (c.reason == "no open frame within timeout") {
      // The deadline runs from the connect, which the server saw upgraded first.
      auto took = noticed - run.platform.peer(0)->upgraded_at;
      EXPECT_GE(took, 1s);
      EXPECT_LT(took, 1500ms);
      EXPECT_TRUE(run.platform.peer(0)->wait_for_end(5s));
      for (const auto& f : run.platform.peer(0)->texts())
        EXPECT_FALSE(f.starts_with("authorize")) << "sent after the deadline";
    }
    if (c.reason == "no inbound frame within liveness timeout") {
      // The last inbound frame answered the synchronisation request.
      auto took = noticed - run.platform.peer(0)->frames().at(1).at;
      EXPECT_GE(took, 1s);
      EXPECT_LT(took, 1500ms);
    }
  }
}

TEST(TradingSession, PingsKeepASilentSessionAlive) {
  ConnectorRun run;
  TradingScript script;
  script.answer_heartbeats = false;
  script.install(run.platform);
  Capture cap;
  run.start();
  auto peer = run.platform.peer(0);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(run.wait_for(Kind::Connected));
  // Pings alone, every 200 ms, for 2.5 liveness periods.
  for (int i = 0; i < 12; ++i) {
    peer->ping();
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(fakes::events_named(cap, "tradovate: transport disconnect").empty());
  EXPECT_EQ(run.platform.upgraded(), 1u);
  run.handle->stop();
  ASSERT_TRUE(run.wait_for(Kind::Disconnected));
}

TEST(TradingSession, FramesAreLoggedRedactedAndUnparsedOnesSkipped) {
  ConnectorRun run;
  TradingScript script;
  script.snapshot =
      R"(a[{"i":2,"s":200,"d":{"users":[{"id":5,"name":"Jane Doe","email":"jane.doe@example.com"}],)"
      R"("accounts":[{"id":11,"name":"DEMO-1234-56","userId":5},{"id":12,"name":"Jane Futures"}],)"
      R"("contracts":[],"fills":[]}}])";
  script.install(run.platform);
  run.platform.on_connect([](fakes::Peer& p) {
    p.send("x-not-a-frame");
    p.send(R"(x{"userName":"jdoe","mail":"jd@example.org"})");
    p.send("o");
  });
  Capture cap;
  run.start();
  ASSERT_TRUE(run.wait_for(Kind::Connected));
  run.platform.peer(0)->send("a[{\"i\":");
  // Connected comes before the snapshot's answer; the stop waits for both frames to be read.
  auto snapshot_seen = [&] {
    for (const auto& e : fakes::events_named(cap, "rx"))
      if (fakes::field(e, "frame").value_or("").find("\"i\":2") != std::string::npos) return true;
    return false;
  };
  ASSERT_TRUE(fakes::eventually([&] {
    return !fakes::events_named(cap, "tradovate: UNPARSED frame — the wire shape does not match our model")
                .empty() &&
           snapshot_seen();
  }));
  run.handle->stop();
  ASSERT_TRUE(run.wait_for(Kind::Disconnected));
  auto pre = fakes::events_named(cap, "tradovate: UNPARSED frame before open");
  ASSERT_EQ(pre.size(), 2u);
  EXPECT_EQ(pre[0].target, "tradovate_frames");
  EXPECT_EQ(pre[0].level, velto_log::Level::Warn);
  EXPECT_EQ(fakes::field(pre[0], "frame"), "x-not-a-frame");
  EXPECT_EQ(fakes::field(pre[0], "error"), "unrecognized frame prefix: 'x'");
  EXPECT_EQ(fakes::field(pre[1], "frame"), R"(x{"userName":"<redacted>","mail":"<redacted>"})");
  EXPECT_EQ(fakes::events_named(cap, "rx (pre-open)").size(), 3u);
  bool snapshot_logged = false;
  for (const auto& e : fakes::events_named(cap, "rx")) {
    auto frame = fakes::field(e, "frame").value_or("");
    snapshot_logged |= frame.find("\"i\":2") != std::string::npos;
  }
  EXPECT_TRUE(snapshot_logged);
  // No account name, user name or address in any record of the frames, as the file holds them.
  for (const auto& e : cap.events()) {
    if (e.target != "tradovate_frames") continue;
    const std::string line = velto_log::format_line(e, false, true);
    for (std::string_view who :
         {"DEMO-1234-56", "Jane", "Futures", "jane.doe", "example.com", "jdoe", "jd@", "example.org"})
      EXPECT_EQ(line.find(who), std::string::npos) << who << " in " << line;
  }
  auto opening = fakes::events_named(cap, "tradovate: opening a session");
  ASSERT_FALSE(opening.empty());
  EXPECT_EQ(fakes::field(opening[0], "environment"), "demo");
  EXPECT_EQ(fakes::field(opening[0], "accounts"), "[\"…-56\"]");
  auto token = fakes::events_named(cap, "tradovate: access token acquired");
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(fakes::field(token[0], "token_len"), "14");
  for (const auto& e : cap.events())
    for (const auto& f : e.fields)
      EXPECT_EQ(f.value.find("platform-token"), std::string::npos) << e.message;
}

// The fill ids the fake ingest API was sent, in order.
std::vector<std::string> posted_fills(const velto_testing::HttpServer& ingest) {
  std::vector<std::string> ids;
  for (const auto& r : ingest.requests()) {
    auto at = r.body.find("\"fill_id\":\"");
    if (at == std::string::npos) continue;
    at += 11;
    ids.push_back(r.body.substr(at, r.body.find('"', at) - at));
  }
  return ids;
}

std::string fill_event(int id, int contract, std::string_view action, std::string_view at) {
  return fmt::format(
      R"({{"e":"props","d":{{"entityType":"fill","entity":{{"id":{},"contractId":{},"accountId":11,"action":"{}",)"
      R"("qty":1,"price":5201.25,"timestamp":"{}"}}}}}})",
      id, contract, action, at);
}

TEST(TradingSession, EveryFrameOfASplitSnapshotIsAbsorbed) {
  ConnectorRun run;
  TradingScript script;
  script.snapshot = R"(a[{"i":2,"s":200,"d":{"accounts":[{"id":11,"name":"DEMO-1234-56"}],)"
                    R"("contracts":[{"id":3517,"name":"ESM4"}]}}])";
  script.install(run.platform);
  run.platform.on_frame([snapshot = script.snapshot](fakes::Peer& p, const std::string& frame) {
    if (!frame.starts_with("user/syncrequest")) return;
    p.send(snapshot);
    // The rest of the answer, in a frame of its own.
    p.send(R"(a[{"i":2,"s":200,"d":{"fills":[{"id":4123,"contractId":3517,"accountId":11,"action":"Buy",)"
           R"("qty":1,"price":5201.25,"timestamp":"2024-05-01T13:45:10.250Z"}]}}])");
  });
  run.start();
  ASSERT_TRUE(run.ingest.wait_for(1, 5s));
  EXPECT_EQ(posted_fills(run.ingest), std::vector<std::string>{"TV:demo:4123"});
  EXPECT_EQ(run.ingest.requests()[0].body,
            R"({"account":"DEMO-1234-56","fill_id":"TV:demo:4123","instrument":"ES 06-4","price":5201.25,)"
            R"("side":"buy","size":1,"timestamp":"2024-05-01T13:45:10.250Z"})");
  run.handle->stop();
  ASSERT_TRUE(run.wait_for(Kind::Disconnected));
}

TEST(TradingSession, UnknownContractsAreLookedUpOnceAtATimeAndAgainAfterAFailure) {
  ConnectorRun run;
  std::atomic<int> asked{0};
  run.rest.answer([&](const velto_testing::Request&) {
    return ++asked == 1 ? velto_testing::Reply::text(404, "not yet")
                        : velto_testing::Reply::json(200, R"({"id":3600,"name":"NQM4"})");
  });
  TradingScript script;
  script.snapshot = R"(a[{"i":2,"s":200,"d":{"accounts":[{"id":11,"name":"DEMO-1234-56"}]}}])";
  script.install(run.platform);
  Capture cap;
  run.start();
  auto peer = run.platform.peer(0);
  ASSERT_TRUE(peer->wait_for_frame("user/syncrequest", 5s));
  ASSERT_TRUE(run.wait_for(Kind::Connected));
  // Two events for the unknown contract: one lookup, which fails.
  peer->send("a[" + fill_event(5002, 3600, "Sell", "2024-05-01T13:50:00Z") + "," +
             fill_event(5001, 3600, "Buy", "2024-05-01T13:45:00Z") + "]");
  ASSERT_TRUE(fakes::eventually([&] {
    return !fakes::events_named(
                cap, "tradovate: contract lookup failed — deferred events retry on the next reference")
                .empty();
  }));
  EXPECT_EQ(run.rest.count(), 1u);
  // The next event naming it asks again; then all three go out, earliest first.
  peer->send("a[" + fill_event(5003, 3600, "Buy", "2024-05-01T13:55:00Z") + "]");
  ASSERT_TRUE(run.ingest.wait_for(3, 5s));
  EXPECT_EQ(run.rest.count(), 2u);
  EXPECT_EQ(posted_fills(run.ingest),
            (std::vector<std::string>{"TV:demo:5001", "TV:demo:5002", "TV:demo:5003"}));
  auto resolved = fakes::events_named(cap, "tradovate: contract resolved via REST");
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(fakes::field(resolved[0], "raw_name"), "NQM4");
  EXPECT_EQ(fakes::field(resolved[0], "normalized"), "NQ 06-4");
  run.handle->stop();
  ASSERT_TRUE(run.wait_for(Kind::Disconnected));
}

TEST(TradingSession, HeldContractsGoToMarketDataOnlyWhenTheyChange) {
  dispatch::Dispatcher d(Environment::Demo, {"DEMO-1234-56"});
  auto [tx, rx] = make_queue<MdCommand>();
  publish_held_contracts(d, tx);
  EXPECT_EQ(rx.try_receive(), std::nullopt);  // empty, as last sent
  d.tracker.on_net_position(HoldKey{"DEMO-1234-56", 3517}, 1);
  publish_held_contracts(d, tx);
  publish_held_contracts(d, tx);
  EXPECT_EQ(rx.try_receive(), (MdCommand{MdCommand::HeldContracts{{3517}}}));
  EXPECT_EQ(rx.try_receive(), std::nullopt);
  d.md_outbox.push_back(MdCommand{MdCommand::Backfill{BackfillRequest{"DEMO-1234-56", 7, 3517, {}, {}}}});
  d.md_outbox.push_back(MdCommand{MdCommand::Shutdown{}});
  forward_md_commands(d, tx);
  EXPECT_TRUE(d.md_outbox.empty());
  EXPECT_TRUE(std::holds_alternative<MdCommand::Backfill>(rx.try_receive()->value));
  EXPECT_TRUE(std::holds_alternative<MdCommand::Shutdown>(rx.try_receive()->value));
  rx.close();
  forward_md_commands(d, tx);  // a closed queue drops them without a word
}

}  // namespace
}  // namespace tradovate_connector::runtime
