// The reconnect policy, alone and as the supervisor applies it to real sessions.

#include "tradovate_connector/runtime/supervisor.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "fakes/connector_kit.hpp"
#include "fakes/log_events.hpp"
#include "velto_log/log.hpp"

namespace tradovate_connector::runtime {
namespace {

using namespace std::chrono_literals;
using fakes::ConnectorRun;
using fakes::TradingScript;
using Kind = ConnectorState::Kind;
using std::chrono::nanoseconds;
using velto_log::testing::Capture;

// A wall clock reading whose sub-second nanoseconds end in `n` (mod 1000).
std::chrono::system_clock::time_point wall(std::int64_t n) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(1'714'571'110) +
                                                                      nanoseconds(123'456'000 + n)));
}

TEST(Reconnect, ClassifyDisconnect) {
  struct Case {
    std::optional<std::string_view> reason;
    SessionEnd::Kind kind;
  };
  const Case cases[] = {
      {"Unauthorized", SessionEnd::Kind::AuthClass},
      {"Access Denied", SessionEnd::Kind::AuthClass},
      {"Forbidden", SessionEnd::Kind::AuthClass},
      {"session evicted", SessionEnd::Kind::AuthClass},
      {"Authorization required", SessionEnd::Kind::AuthClass},
      {"AUTHOR", SessionEnd::Kind::AuthClass},
      {"token expired", SessionEnd::Kind::Transport},
      {"connection reset", SessionEnd::Kind::Transport},
      {"", SessionEnd::Kind::Transport},
      {std::nullopt, SessionEnd::Kind::Transport},
  };
  for (const auto& c : cases) {
    SessionEnd end = classify_disconnect(c.reason);
    EXPECT_EQ(end.kind, c.kind) << c.reason.value_or("(none)");
    EXPECT_EQ(end.reason, c.reason.value_or(""));  // as given, not lowered
  }
}

TEST(Reconnect, DelayGrowsWithJitterAndSaturates) {
  ReconnectState s;
  std::vector<nanoseconds> low, high;
  for (int i = 0; i < 6; ++i) {
    ReconnectState copy = s;
    low.push_back(reconnect_delay(copy, wall(0)));
    high.push_back(reconnect_delay(s, wall(999)));
  }
  EXPECT_EQ(low, (std::vector<nanoseconds>{750ms, 1500ms, 3s, 6s, 7500ms, 7500ms}));
  EXPECT_EQ(high, (std::vector<nanoseconds>{999'750'000ns, 1'999'500'000ns, 3'999'000'000ns, 7'998'000'000ns,
                                            9'997'500'000ns, 9'997'500'000ns}));
  EXPECT_EQ(s.attempt, 6u);

  ReconnectState top;
  top.attempt = std::numeric_limits<std::uint32_t>::max();
  EXPECT_EQ(reconnect_delay(top, wall(0)), 7500ms);
  EXPECT_EQ(top.attempt, std::numeric_limits<std::uint32_t>::max());
  ReconnectState before_epoch;
  EXPECT_EQ(reconnect_delay(before_epoch, std::chrono::system_clock::time_point(-5s)), 750ms);
  ReconnectState scaled;
  EXPECT_EQ(reconnect_delay(scaled, wall(0), 10ms), 7500us);
}

TEST(Reconnect, ThreeSignOutsWithinTheWindowStop) {
  const auto t0 = std::chrono::steady_clock::time_point(1000s);
  struct Case {
    std::vector<std::chrono::seconds> at;
    bool stops;
  };
  const Case cases[] = {
      {{0s, 100s, 200s}, true},  {{0s, 100s, 299s}, true},
      {{0s, 150s, 300s}, true},  // exactly 300 s old still counts
      {{0s, 100s, 400s}, false}, {{0s, 200s, 301s}, false},
  };
  for (const auto& c : cases) {
    ReconnectState s;
    std::optional<nanoseconds> last;
    for (auto at : c.at)
      last = note_auth_disconnect(s, t0 + at, wall(0));
    EXPECT_EQ(!last.has_value(), c.stops) << c.at.back().count();
    if (!c.stops) {
      EXPECT_EQ(s.auth_disconnects.size(), 2u);
      EXPECT_EQ(*last, 3s);  // the third delay: every end that did not stop advanced attempt
    }
  }
}

TEST(Supervisor, SignOutsWithinTheWindowGiveStopped) {
  for (bool stops : {true, false}) {
    ConnectorRun run;
    run.tokens = std::make_shared<fakes::ScriptedTokens>(
        std::vector<fakes::ScriptedTokens::Answer>{std::unexpected(fakes::terminal("revoked"))});
    auto clock = std::make_shared<fakes::TestClock>();
    // Each session's auth end is counted at the offsets 0, 100 and 299 s, or 0, 200 and 301 s (and
    // then 1000 s apart).
    std::vector<std::chrono::seconds> steps = stops ? std::vector<std::chrono::seconds>{0s, 100s, 199s}
                                                    : std::vector<std::chrono::seconds>{0s, 200s, 101s};
    run.tokens->on_call([clock, steps](int n) {
      auto i = static_cast<std::size_t>(n);
      clock->advance(i < steps.size() ? steps[i] : 1000s);
    });
    Capture cap;
    Timings t = fakes::tenth_timings();
    t.clock = clock;
    run.start(t);
    if (stops) {
      ASSERT_TRUE(run.wait_for(Kind::Stopped));
      EXPECT_EQ(run.handle->state().stopped_text, kStoppedText);
      EXPECT_EQ(run.handle->state().stopped_text, kStoppedText);  // again and again
      EXPECT_EQ(run.tokens->calls, 3);
      EXPECT_EQ(run.tokens->invalidations, 3);
      EXPECT_TRUE(cap.contains(velto_log::Level::Error, "tradovate: " + std::string(kStoppedText)));
      EXPECT_EQ(fakes::events_named(cap, "tradovate: could not obtain an access token").size(), 3u);
      ASSERT_TRUE(run.wait_ended());
      run.handle->stop();  // after the end: nothing happens
      EXPECT_EQ(run.kind(), Kind::Stopped);
    } else {
      ASSERT_TRUE(fakes::eventually([&] { return run.tokens->calls >= 5; }));
      EXPECT_NE(run.kind(), Kind::Stopped);
      run.handle->stop();
      ASSERT_TRUE(run.wait_for(Kind::Disconnected));
    }
    EXPECT_EQ(run.platform.accepted(), 0u);
  }
}

TEST(Supervisor, TransportDelaysGrowUntilConnected) {
  ConnectorRun run;
  std::atomic<int> connections{0};
  run.platform.on_connect([&](fakes::Peer& p) {
    // Five connections that end before the open frame, one that gets connected and then drops.
    if (connections++ < 5) {
      p.drop();
    } else {
      p.send("o");
    }
  });
  run.platform.on_frame([](fakes::Peer& p, const std::string& frame) {
    if (frame.starts_with("user/syncrequest")) p.drop();
  });
  auto clock = std::make_shared<fakes::TestClock>();
  Timings t = fakes::tenth_timings();
  t.reconnect_unit = 1s;
  t.clock = clock;
  Capture cap;
  run.start(t);
  ASSERT_TRUE(fakes::eventually([&] { return clock->waits().size() >= 6; }));
  run.handle->stop();
  ASSERT_TRUE(run.wait_for(Kind::Disconnected));
  auto waits = clock->waits();
  const std::pair<nanoseconds, nanoseconds> ranges[] = {{750ms, 1s}, {1500ms, 2s},  {3s, 4s},
                                                        {6s, 8s},    {7500ms, 10s}, {750ms, 1s}};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_GE(waits[i], ranges[i].first) << i;
    EXPECT_LT(waits[i], ranges[i].second) << i;
  }
  auto transport = fakes::events_named(cap, "tradovate: transport disconnect");
  ASSERT_GE(transport.size(), 6u);
  EXPECT_EQ(fakes::field(transport[0], "reason"), "socket ended before open");
  EXPECT_EQ(fakes::field(transport[5], "reason"), "socket ended");
}

TEST(Supervisor, PenaltiesWaitAtLeastTheFloorAndCountNothing) {
  ConnectorRun run;
  run.tokens = std::make_shared<fakes::ScriptedTokens>(std::vector<fakes::ScriptedTokens::Answer>{
      std::unexpected(fakes::penalty(0s)), std::unexpected(fakes::penalty(500ms)),
      std::unexpected(fakes::penalty(30s)), std::string("platform-token")});
  run.platform.on_connect([](fakes::Peer& p) { p.drop(); });
  auto clock = std::make_shared<fakes::TestClock>();
  Timings t = fakes::tenth_timings();
  t.reconnect_unit = 1s;
  t.penalty_floor = 1s;
  t.clock = clock;
  Capture cap;
  run.start(t);
  ASSERT_TRUE(fakes::eventually([&] { return clock->waits().size() >= 4; }));
  run.handle->stop();
  ASSERT_TRUE(run.wait_for(Kind::Disconnected));
  auto waits = clock->waits();
  EXPECT_EQ(waits[0], 1s);
  EXPECT_EQ(waits[1], 1s);
  EXPECT_EQ(waits[2], 30s);
  EXPECT_GE(waits[3], 750ms);  // the first transport delay: the penalties left attempt alone
  EXPECT_LT(waits[3], 1s);
  auto penalties = fakes::events_named(cap, "tradovate: rate-limit penalty, waiting");
  ASSERT_GE(penalties.size(), 3u);
  EXPECT_EQ(fakes::field(penalties[0], "retry_after"), "1s");
  EXPECT_EQ(fakes::field(penalties[2], "retry_after"), "30s");
  EXPECT_EQ(run.tokens->invalidations, 0);
}

TEST(Supervisor, StateStaysConnectedDuringTheBackOff) {
  ConnectorRun run;
  std::atomic<int> connections{0};
  run.platform.on_connect([&](fakes::Peer& p) {
    if (connections++ == 0) p.send("o");
  });
  run.platform.on_frame([](fakes::Peer& p, const std::string& frame) {
    if (frame.starts_with("user/syncrequest")) p.drop();
  });
  Timings t = fakes::tenth_timings();
  t.reconnect_unit = 1s;  // a real wait of 0.75 s to 1 s
  run.start(t);
  ASSERT_TRUE(run.wait_for(Kind::Connected));
  ASSERT_TRUE(run.platform.peer(0)->wait_for_end(5s));
  auto ended = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < ended + 600ms) {
    EXPECT_EQ(run.kind(), Kind::Connected);
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(fakes::eventually([&] { return run.platform.accepted() >= 2; }, 3s));
  run.handle->stop();
  ASSERT_TRUE(run.wait_for(Kind::Disconnected));
}

}  // namespace
}  // namespace tradovate_connector::runtime
