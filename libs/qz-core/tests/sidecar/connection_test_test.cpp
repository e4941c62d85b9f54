#include "qz_core/sidecar/connection_test.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "api/support.hpp"
#include "velto_json/value.hpp"

namespace {

using namespace std::chrono_literals;
using qz_core::api::IntegrationTestResult;
using qz_core::sidecar::test_integration;
using qz_core::sidecar::to_json;
namespace tr = qz_core::api::test_result;

// A platform's sidecar as the local API sees it: health polls and test fills over real HTTP.
class SimulatedSidecar {
 public:
  SimulatedSidecar(api_test::Harness& api, std::string identity)
      : api_(api), identity_(std::move(identity)) {}

  std::optional<std::string> account_filter;

  // One health poll; the nonce when the API hands a test out.
  std::optional<std::string> poll() {
    auto r = api_.client().request("GET", "/v1/health", headers());
    EXPECT_EQ(r.status, 200u) << r.body;
    auto doc = velto_json::parse_value(r.body);
    EXPECT_TRUE(doc) << r.body;
    if (!doc) return std::nullopt;
    const velto_json::Value* nonce = doc->find("test_nonce");
    if (nonce == nullptr || nonce->is_null()) return std::nullopt;
    return nonce->as_string();
  }

  // Polls the way a sidecar does until a test is handed out (bounded).
  std::optional<std::string> poll_until_test() {
    for (int i = 0; i < 2000; ++i) {
      if (auto nonce = poll()) return nonce;
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }

  // Posts a test fill; answers the API's "result" text.
  std::string post_test_fill(const std::string& nonce, const std::string& body) {
    auto h = headers();
    h.push_back("x-velto-test: " + nonce);
    h.push_back(api_test::kJson);
    auto r = api_.client().request("POST", "/v1/fills", h, body);
    auto doc = velto_json::parse_value(r.body);
    if (!doc || doc->find("result") == nullptr) return "HTTP " + std::to_string(r.status) + " " + r.body;
    return doc->find("result")->as_string();
  }

 private:
  std::vector<std::string> headers() const {
    std::vector<std::string> h{api_test::bearer(), "x-velto-sidecar: " + identity_};
    if (account_filter) h.push_back("x-velto-account-filter: " + *account_filter);
    return h;
  }

  api_test::Harness& api_;
  std::string identity_;
};

class SidecarConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(api.start()); }

  // Runs the command on a thread of its own, as the command layer does.
  std::future<IntegrationTestResult> start_test(std::chrono::nanoseconds wait = 30s,
                                                std::string platform = "ninjatrader") {
    return std::async(std::launch::async,
                      [this, wait, platform] { return test_integration(api.registries, platform, wait); });
  }

  const qz_core::api::LivenessSnapshotEntry* liveness(std::string_view platform) {
    snapshot = api.registries.liveness_snapshot();
    for (const auto& e : snapshot)
      if (e.platform == platform) return &e;
    return nullptr;
  }

  api_test::Harness api;
  SimulatedSidecar sidecar{api, "ninjatrader/1.4.0"};
  std::vector<qz_core::api::LivenessSnapshotEntry> snapshot;
};

TEST_F(SidecarConnectionTest, AValidTestFillPassesAtOnce) {
  auto began = std::chrono::steady_clock::now();
  auto result = start_test();
  auto nonce = sidecar.poll_until_test();
  ASSERT_TRUE(nonce);
  EXPECT_EQ(nonce->size(), 64u);
  EXPECT_EQ(sidecar.post_test_fill(*nonce, api_test::fill_json("t-1", "buy", 1, 100.25,
                                                               "2025-05-01T14:03:22Z", "ES 06-25", "SIM202")),
            "test_ok");
  // The wait ends on the result, long before the 30 s bound.
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  auto elapsed = std::chrono::steady_clock::now() - began;
  IntegrationTestResult r = result.get();
  ASSERT_TRUE(std::holds_alternative<tr::Pass>(r)) << to_json(r);
  const auto& pass = std::get<tr::Pass>(r);
  EXPECT_EQ(pass.account, "SIM202");
  EXPECT_EQ(pass.instrument, "ES 06-25");
  EXPECT_EQ(pass.version, "1.4.0");
  EXPECT_LE(pass.latency_ms, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  EXPECT_EQ(to_json(r), R"({"result":"pass","account":"SIM202","instrument":"ES 06-25","version":"1.4.0",)"
                        R"("latency_ms":)" +
                            std::to_string(pass.latency_ms) + "}");
  // A test fill is never stored, and the platform is marked as tested.
  EXPECT_EQ(api.count("fills"), 0);
  ASSERT_NE(liveness("ninjatrader"), nullptr);
  EXPECT_TRUE(liveness("ninjatrader")->test_passed);
  // The nonce is handed out once.
  EXPECT_FALSE(sidecar.poll());
}

TEST_F(SidecarConnectionTest, AnInvalidTestFillIsRejectedWithItsReason) {
  struct Case {
    std::string body;
    std::string reason;
  };
  const Case cases[] = {
      {"{", "malformed fill body"},
      {R"({"fill_id":"x"})", "malformed fill body"},
      {api_test::fill_json("t", "buy", 0, 1.0), "size must be greater than 0"},
      {api_test::fill_json("t", "buy", 1, -1.0), "price must be a finite, non-negative number"},
      {api_test::fill_json("t", "buy", 1, 1.0, "2025-05-01T14:03:22Z", " "), "instrument must be non-empty"},
      {api_test::fill_json("t", "buy", 1, 1.0, "2025-05-01T14:03:22Z", "NQ", ""),
       "account must be non-empty"},
  };
  for (const auto& c : cases) {
    auto result = start_test();
    auto nonce = sidecar.poll_until_test();
    ASSERT_TRUE(nonce);
    EXPECT_EQ(sidecar.post_test_fill(*nonce, c.body), "test_rejected");
    ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
    IntegrationTestResult r = result.get();
    EXPECT_EQ(r, IntegrationTestResult(tr::Rejected{c.reason})) << c.body << " -> " << to_json(r);
    EXPECT_EQ(to_json(r), R"({"result":"rejected","reason":")" + c.reason + R"("})");
  }
  EXPECT_FALSE(liveness("ninjatrader")->test_passed);
}

TEST_F(SidecarConnectionTest, NoPollMeansNoResponse) {
  // A sidecar of another platform polls; ours never does.
  SimulatedSidecar sierra(api, "sierra/2.0");
  auto result = start_test(300ms);
  EXPECT_FALSE(sierra.poll());
  IntegrationTestResult r = result.get();
  EXPECT_EQ(r, IntegrationTestResult(tr::NoResponse{})) << to_json(r);
  EXPECT_EQ(to_json(r), R"({"result":"no_response"})");
  // The test is gone: a late poll gets nothing.
  EXPECT_FALSE(sidecar.poll());
}

TEST_F(SidecarConnectionTest, PickedUpWithoutAFillIsFilteredOrSilent) {
  sidecar.account_filter = "SIM1";
  auto filtered = start_test(3s);
  ASSERT_TRUE(sidecar.poll_until_test());
  IntegrationTestResult r = filtered.get();
  EXPECT_EQ(r, IntegrationTestResult(tr::Filtered{"SIM1"})) << to_json(r);
  EXPECT_EQ(to_json(r), R"({"result":"filtered","account_filter":"SIM1"})");

  SimulatedSidecar atas(api, "atas/0.9.1");
  auto silent = start_test(3s, "atas");
  ASSERT_TRUE(atas.poll_until_test());
  r = silent.get();
  EXPECT_EQ(r, IntegrationTestResult(tr::PickedUpSilent{})) << to_json(r);
  EXPECT_EQ(to_json(r), R"({"result":"picked_up_silent"})");
}

TEST_F(SidecarConnectionTest, ASecondTestSupersedesTheFirst) {
  auto first = start_test();
  auto first_nonce = sidecar.poll_until_test();
  ASSERT_TRUE(first_nonce);

  auto second = start_test();
  // The first caller answers at once, not at its 30 s bound.
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(first.get(), IntegrationTestResult(tr::NoResponse{}));

  auto second_nonce = sidecar.poll_until_test();
  ASSERT_TRUE(second_nonce);
  EXPECT_NE(*first_nonce, *second_nonce);
  // A fill for the superseded nonce is unknown; the second test still passes.
  EXPECT_EQ(sidecar.post_test_fill(*first_nonce, api_test::fill_json("t", "buy", 1, 1.0)),
            "test_unknown_nonce");
  EXPECT_EQ(sidecar.post_test_fill(*second_nonce, api_test::fill_json("t", "buy", 1, 1.0)), "test_ok");
  ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(std::holds_alternative<tr::Pass>(second.get()));
}

TEST_F(SidecarConnectionTest, AFillAfterTheTestEndedFindsAnUnknownNonce) {
  auto result = start_test(3s);
  auto nonce = sidecar.poll_until_test();
  ASSERT_TRUE(nonce);
  EXPECT_EQ(result.get(), IntegrationTestResult(tr::PickedUpSilent{}));
  EXPECT_EQ(sidecar.post_test_fill(*nonce, api_test::fill_json("t", "buy", 1, 1.0)), "test_unknown_nonce");
  EXPECT_FALSE(liveness("ninjatrader")->test_passed);
  EXPECT_EQ(api.count("fills"), 0);
  // A made-up nonce likewise.
  EXPECT_EQ(sidecar.post_test_fill(std::string(64, 'a'), api_test::fill_json("t", "buy", 1, 1.0)),
            "test_unknown_nonce");
}

}  // namespace
