// The pipeline's pieces on their own: the token check, content types, identification, the
// excursion guard and the routes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/pipeline.hpp"
#include "qz_core/store/settings.hpp"
#include "store/db.hpp"
#include "velto_log/log.hpp"
#include "velto_testing/temp_dir.hpp"

using namespace qz_core;
using namespace qz_core::api;
using velto_log::Level;

namespace {

constexpr std::string_view kPipelineToken = "s3cret-token";

Headers headers(std::initializer_list<std::pair<std::string, std::string>> list) {
  Headers h;
  for (const auto& [k, v] : list)
    h.insert(k, v);
  return h;
}

// The state identification needs, over a real journal.
struct IdentifyFixture {
  velto_testing::TempDir dir;
  std::shared_ptr<store::Store> journal;
  IdentityLog log;
  SidecarRegistries reg;
  ApiState state;
  explicit IdentifyFixture(std::chrono::milliseconds busy = std::chrono::milliseconds(5000)) {
    store::OpenOptions o;
    o.busy_timeout = busy;
    journal = std::make_shared<store::Store>(store::open(dir / "app.db", o).value());
    state.store = journal;
    state.identity_log = &log;
    state.registries = &reg;
  }
  std::vector<std::string> seen() {
    std::vector<std::string> out;
    auto entries = store::load_sidecars_seen(*journal).value();
    for (const auto& e : entries)
      out.push_back(e.platform + " " + e.version + (e.heartbeats ? " heartbeats" : "") +
                    (e.last_seen.empty() ? "" : " touched"));
    return out;
  }
};

}  // namespace

TEST(ApiPipeline, BearerCheck) {
  struct Case {
    std::optional<std::string> value;
    bool ok;
  } cases[] = {
      {"Bearer s3cret-token", true},
      {std::nullopt, false},
      {"", false},
      {"bearer s3cret-token", false},
      {"Bearer  s3cret-token", false},
      // (A blank after the token is optional white space of the header line, which HTTP parsing drops.)
      {"Bearer", false},
      {"Bearer ", false},
      {"Bearer s3cret-tokeN", false},
      {"Bearer t3cret-token", false},
      {"Basic s3cret-token", false},
      {"Bearer s3cret-tok\xe9n", false},
  };
  for (const auto& c : cases) {
    Headers h;
    if (c.value) h.insert("Authorization", *c.value);
    EXPECT_EQ(bearer_ok(h, kPipelineToken), c.ok) << (c.value ? *c.value : "(absent)");
  }
}

TEST(ApiPipeline, JsonContentTypes) {
  struct Case {
    const char* value;
    bool json;
  } cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON", true},
      {"application/vnd.velto+json", true},
      {"application/problem+json;v=1", true},
      {"text/plain", false},
      {"text/json", false},
      {"application/jsonx", false},
      {"application/+json", true},
      {"application", false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_json_content_type(c.value), c.json) << c.value;
}

TEST(ApiPipeline, Routes) {
  struct Case {
    const char* path;
    const char* method;
    std::optional<Route> route;
    bool allowed;
    const char* allow;
  } cases[] = {
      {"/v1/health", "GET", Route::Health, true, "GET,HEAD,POST"},
      {"/v1/health", "HEAD", Route::Health, true, "GET,HEAD,POST"},
      {"/v1/health", "POST", Route::Health, true, "GET,HEAD,POST"},
      {"/v1/health", "OPTIONS", Route::Health, false, "GET,HEAD,POST"},
      {"/v1/fills", "POST", Route::Fills, true, "POST"},
      {"/v1/fills", "HEAD", Route::Fills, false, "POST"},
      {"/v1/tag", "GET", Route::Tag, false, "POST"},
      {"/v1/position", "POST", Route::Position, true, "POST"},
      {"/v1/Health", "GET", std::nullopt, false, ""},
      {"/v1/fills/", "POST", std::nullopt, false, ""},
      {"/", "GET", std::nullopt, false, ""},
  };
  for (const auto& c : cases) {
    RouteMatch m = match_route(c.path, c.method);
    EXPECT_EQ(m.route, c.route) << c.path << " " << c.method;
    EXPECT_EQ(m.method_allowed, c.allowed) << c.path << " " << c.method;
    EXPECT_EQ(m.allow, c.allow) << c.path << " " << c.method;
  }
}

TEST(ApiPipeline, IdentificationSplitsPlatformAndVersion) {
  velto_log::testing::Capture cap;
  IdentifyFixture f;
  auto identify = [&](std::initializer_list<std::pair<std::string, std::string>> list, bool ingest) {
    identify_sidecar(f.state, headers(list), ingest);
  };

  identify({{"x-velto-sidecar", "ninjatrader/8.1.2/beta"}}, true);
  identify({{"x-velto-sidecar", "  quantower/1.0\t"}, {"x-velto-account-filter", " SIM1 "}}, true);
  identify({{"x-velto-sidecar", "sierra"}}, true);
  identify({{"x-brindlex-sidecar", "atas / 6.2 "}}, false);
  // An empty preferred header is not replaced by the older one.
  identify({{"x-velto-sidecar", ""}, {"x-brindlex-sidecar", "motivewave/1"}}, true);
  identify({}, true);

  EXPECT_THAT(f.log.identities(),
              testing::ElementsAre("atas / 6.2", "ninjatrader/8.1.2/beta", "quantower/1.0", "sierra"));
  EXPECT_THAT(f.seen(), testing::ElementsAre("ninjatrader 8.1.2/beta touched", "quantower 1.0 touched",
                                             "atas 6.2 heartbeats touched"));
  auto snap = f.reg.liveness_snapshot();
  ASSERT_EQ(snap.size(), 3u);
  EXPECT_EQ(snap[2].platform, "quantower");
  EXPECT_EQ(snap[2].account_filter, "SIM1");

  auto warns = cap.messages(Level::Warn, "qz_core::api");
  EXPECT_EQ(
      std::count(
          warns.begin(), warns.end(),
          "sidecar did not identify itself (no X-Velto-Sidecar or X-Brindlex-Sidecar header); it may be "
          "outdated"),
      1);
  auto infos = cap.messages(Level::Info, "qz_core::api");
  EXPECT_EQ(std::count(infos.begin(), infos.end(), "sidecar identified itself"), 4);
  EXPECT_EQ(sidecar_label(headers({{"x-velto-sidecar", " atas/1 "}})), "atas/1");
  EXPECT_EQ(sidecar_label(headers({{"x-velto-sidecar", "\x01"}})), "unknown");
}

TEST(ApiPipeline, IdentificationFailuresNeverFailTheRequest) {
  velto_log::testing::Capture cap;
  IdentifyFixture f(std::chrono::milliseconds(20));
  auto other = store::Connection::open(f.dir / "app.db");
  ASSERT_TRUE(other);
  ASSERT_TRUE(store::execute(*other, "BEGIN EXCLUSIVE"));
  identify_sidecar(f.state, headers({{"x-velto-sidecar", "sierra/2"}}), false);
  EXPECT_TRUE(cap.contains(Level::Warn, "could not persist the sidecar identity"));
  EXPECT_TRUE(cap.contains(Level::Warn, "could not persist last_seen"));
  EXPECT_EQ(f.reg.liveness_snapshot().size(), 1u);
}

TEST(ApiPipeline, AKnownVersionIsNotRecordedAgain) {
  velto_log::testing::Capture cap;
  IdentifyFixture f(std::chrono::milliseconds(20));
  identify_sidecar(f.state, headers({{"x-velto-sidecar", "sierra/2"}}), true);
  ASSERT_THAT(f.seen(), testing::ElementsAre("sierra 2 touched"));

  // With the journal locked by another connection, only a request that has something to record
  // goes to it.
  auto other = store::Connection::open(f.dir / "app.db");
  ASSERT_TRUE(other);
  ASSERT_TRUE(store::execute(*other, "BEGIN EXCLUSIVE"));
  identify_sidecar(f.state, headers({{"x-velto-sidecar", "sierra/2"}}), true);
  identify_sidecar(f.state, headers({{"x-velto-sidecar", "sierra/2"}}), true);
  EXPECT_FALSE(cap.contains(Level::Warn, "could not persist the sidecar identity"));
  identify_sidecar(f.state, headers({{"x-velto-sidecar", "sierra/3"}}), true);
  EXPECT_TRUE(cap.contains(Level::Warn, "could not persist the sidecar identity"));
  ASSERT_TRUE(store::execute(*other, "ROLLBACK"));

  // The failed one is tried again on the next request.
  identify_sidecar(f.state, headers({{"x-velto-sidecar", "sierra/3"}}), true);
  EXPECT_THAT(f.seen(), testing::ElementsAre("sierra 3 touched"));
}

TEST(ApiPipeline, ExcursionGuard) {
  struct Case {
    double entry, high, low;
    std::optional<std::string> reason;
  } cases[] = {
      {100, 104, 98, std::nullopt},
      {100, 1000, 10, std::nullopt},
      {0, 1e9, -5, std::nullopt},
      {-1, 1, 1, std::nullopt},
      {100, 1050, 98,
       "excursion high=1050 is outside the 0.1x-10x plausibility band of entry 100 (10..1000); looks "
       "like a scaled price"},
      {100, 104, 9.5,
       "excursion low=9.5 is outside the 0.1x-10x plausibility band of entry 100 (10..1000); looks "
       "like a scaled price"},
      {100, std::numeric_limits<double>::infinity(), 98, "non-finite excursion extreme (high=inf, low=98)"},
      {100, 104, std::nan(""), "non-finite excursion extreme (high=104, low=NaN)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(check_excursion(c.entry, c.high, c.low), c.reason) << c.high << " " << c.low;
}

TEST(ApiPipeline, RejectionAnswers) {
  velto_log::testing::Capture cap;
  Answer a =
      reject_body("invalid_tag", decode_rejection(BodyError{BodyError::Kind::Data, "missing field `x`"}));
  EXPECT_EQ(a.status, 422u);
  EXPECT_EQ(
      a.body,
      R"({"detail":"Failed to deserialize the JSON body into the target type: missing field `x`","error":"invalid_tag"})");
  EXPECT_EQ(reject_body("invalid_fill", unreadable_rejection("bad chunk")).body,
            R"({"detail":"Failed to buffer the request body: bad chunk","error":"invalid_fill"})");
  EXPECT_EQ(reject_body("invalid_fill", unreadable_rejection("x")).status, 400u);
  EXPECT_TRUE(cap.contains(Level::Warn, "rejecting unparseable request body"));
}
