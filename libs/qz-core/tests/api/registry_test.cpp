#include <gtest/gtest.h>

#include <chrono>

#include "qz_core/api/registry.hpp"

using namespace qz_core::api;
using namespace std::chrono_literals;
using std::chrono::steady_clock;

namespace {

struct FakeClock {
  steady_clock::time_point now = steady_clock::time_point() + 1000h;
  void advance(steady_clock::duration d) { now += d; }
};

struct Registries {
  FakeClock clock;
  int next_nonce = 0;
  SidecarRegistries reg{[this] { return clock.now; },
                        [this] { return "nonce-" + std::to_string(++next_nonce); }};
};

const LivenessSnapshotEntry* entry(const std::vector<LivenessSnapshotEntry>& snap,
                                   std::string_view platform) {
  for (const auto& e : snap)
    if (e.platform == platform) return &e;
  return nullptr;
}

}  // namespace

TEST(ApiRegistry, LastSeenIsDueFirstThenEveryMinute) {
  Registries r;
  EXPECT_TRUE(r.reg.note_liveness("ninjatrader", "8.1", std::nullopt, true));
  r.clock.advance(10s);
  EXPECT_FALSE(r.reg.note_liveness("ninjatrader", "8.1", std::nullopt, true));
  r.clock.advance(49s);
  EXPECT_FALSE(r.reg.note_liveness("ninjatrader", "8.1", std::nullopt, true));
  r.clock.advance(1s);  // 60 s after the last due answer
  EXPECT_TRUE(r.reg.note_liveness("ninjatrader", "8.1", std::nullopt, true));
}

TEST(ApiRegistry, FirstHeartbeatIsDueAtOnce) {
  Registries r;
  EXPECT_TRUE(r.reg.note_liveness("sierra", "2", std::nullopt, true));
  r.clock.advance(5s);
  EXPECT_TRUE(r.reg.note_liveness("sierra", "2", std::nullopt, false));
  EXPECT_TRUE(entry(r.reg.liveness_snapshot(), "sierra")->heartbeats);
  r.clock.advance(5s);
  EXPECT_FALSE(r.reg.note_liveness("sierra", "2", std::nullopt, false));

  // A platform first heard through a heartbeat has heartbeats and no ingest.
  EXPECT_TRUE(r.reg.note_liveness("atas", "1", std::nullopt, false));
  auto atas = *entry(r.reg.liveness_snapshot(), "atas");
  EXPECT_TRUE(atas.heartbeats);
  EXPECT_FALSE(atas.ingest_seen);
}

TEST(ApiRegistry, AccountFilterAndVersionAndAge) {
  Registries r;
  r.reg.note_liveness("quantower", "1.0", "A", true);
  r.reg.note_liveness("quantower", "1.1", std::nullopt, true);
  auto e = *entry(r.reg.liveness_snapshot(), "quantower");
  EXPECT_EQ(e.account_filter, "A");
  EXPECT_EQ(e.version, "1.1");
  r.reg.note_liveness("quantower", "1.1", "B", true);
  EXPECT_EQ(entry(r.reg.liveness_snapshot(), "quantower")->account_filter, "B");

  r.clock.advance(44s);
  e = *entry(r.reg.liveness_snapshot(), "quantower");
  EXPECT_EQ(e.since_secs, 44u);
  EXPECT_TRUE(e.live);
  r.clock.advance(1s);
  e = *entry(r.reg.liveness_snapshot(), "quantower");
  EXPECT_EQ(e.since_secs, 45u);
  EXPECT_FALSE(e.live);

  // One entry per platform, in byte order.
  r.reg.note_liveness("atas", "1", std::nullopt, true);
  auto snap = r.reg.liveness_snapshot();
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0].platform, "atas");
}

TEST(ApiRegistry, ATestIsOfferedOnceWhileYoung) {
  Registries r;
  auto [first, first_rx] = r.reg.begin_test("ninjatrader");
  auto [second, second_rx] = r.reg.begin_test("ninjatrader");
  // The first waiter's channel closes: a platform has one pending test.
  EXPECT_EQ(first_rx.try_recv().error(), TestReplyReceiver::Failure::Closed);
  EXPECT_EQ(second_rx.try_recv().error(), TestReplyReceiver::Failure::Timeout);

  EXPECT_EQ(r.reg.pending_test_for("sierra"), std::nullopt);
  EXPECT_EQ(r.reg.pending_test_for("ninjatrader"), second);
  EXPECT_EQ(r.reg.pending_test_for("ninjatrader"), std::nullopt);

  auto [old, old_rx] = r.reg.begin_test("atas");
  r.clock.advance(30s);
  EXPECT_EQ(r.reg.pending_test_for("atas"), std::nullopt);
  r.clock.advance(-1s);
  auto [young, young_rx] = r.reg.begin_test("motivewave");
  r.clock.advance(29s);
  EXPECT_EQ(r.reg.pending_test_for("motivewave"), young);
}

TEST(ApiRegistry, CompletingATest) {
  Registries r;
  r.reg.note_liveness("ninjatrader", "8.1.2", std::nullopt, false);
  auto [nonce, rx] = r.reg.begin_test("ninjatrader");
  r.clock.advance(1234900us);
  EXPECT_TRUE(r.reg.complete_test(nonce, "SIM101", "NQ 03-25"));
  EXPECT_EQ(rx.try_recv(), IntegrationTestResult(test_result::Pass{"SIM101", "NQ 03-25", "8.1.2", 1234}));
  EXPECT_TRUE(entry(r.reg.liveness_snapshot(), "ninjatrader")->test_passed);
  // Once resolved, the nonce is gone.
  EXPECT_FALSE(r.reg.complete_test(nonce, "SIM101", "NQ 03-25"));
  EXPECT_FALSE(r.reg.reject_test(nonce, "x"));

  // No liveness entry: the version is empty and no entry appears.
  auto [n2, rx2] = r.reg.begin_test("sierra");
  EXPECT_TRUE(r.reg.complete_test(n2, "A", "ES"));
  EXPECT_EQ(std::get<test_result::Pass>(*rx2.try_recv()).version, "");
  EXPECT_EQ(entry(r.reg.liveness_snapshot(), "sierra"), nullptr);

  // A waiter that gave up does not make the resolution fail.
  auto [n3, rx3] = r.reg.begin_test("atas");
  { auto gone = std::move(rx3); }
  EXPECT_TRUE(r.reg.reject_test(n3, "size must be greater than 0"));
}

TEST(ApiRegistry, RejectingATest) {
  Registries r;
  auto [nonce, rx] = r.reg.begin_test("quantower");
  EXPECT_TRUE(r.reg.reject_test(nonce, "malformed fill body"));
  EXPECT_EQ(rx.try_recv(), IntegrationTestResult(test_result::Rejected{"malformed fill body"}));
  EXPECT_FALSE(r.reg.complete_test(nonce, "A", "ES"));
}

TEST(ApiRegistry, EndingATestThatGotNoFill) {
  Registries r;
  auto [never, rx1] = r.reg.begin_test("sierra");
  EXPECT_EQ(r.reg.end_test(never, "sierra"), IntegrationTestResult(test_result::NoResponse{}));
  EXPECT_EQ(r.reg.end_test("unknown", "sierra"), IntegrationTestResult(test_result::NoResponse{}));

  r.reg.note_liveness("ninjatrader", "8", "A", false);
  auto [filtered, rx2] = r.reg.begin_test("ninjatrader");
  r.reg.pending_test_for("ninjatrader");
  EXPECT_EQ(r.reg.end_test(filtered, "ninjatrader"), IntegrationTestResult(test_result::Filtered{"A"}));
  EXPECT_FALSE(r.reg.complete_test(filtered, "A", "ES"));

  auto [silent, rx3] = r.reg.begin_test("atas");
  r.reg.pending_test_for("atas");
  EXPECT_EQ(r.reg.end_test(silent, "atas"), IntegrationTestResult(test_result::PickedUpSilent{}));
}

TEST(ApiRegistry, ReceiverWaitsForTheResultFromAnotherThread) {
  SidecarRegistries reg;
  auto [nonce, rx] = reg.begin_test("ninjatrader");
  EXPECT_EQ(nonce.size(), 64u);
  std::thread t([&, n = nonce] { reg.reject_test(n, "late"); });
  auto got = rx.recv_for(10s);
  t.join();
  EXPECT_EQ(got, IntegrationTestResult(test_result::Rejected{"late"}));
}
