// The four handlers behind real HTTP, against the real journal and the real round-trip engine.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "api/support.hpp"
#include "velto_log/log.hpp"

using namespace api_test;
using testing::ElementsAre;
using velto_log::Level;

namespace {

velto_time::Instant time_at(const char* text) {
  return velto_time::parse_rfc3339(text).value().utc;
}

Response post(Harness& h, const std::string& target, const std::string& body,
              std::vector<std::string> extra = {}) {
  std::vector<std::string> headers{bearer(), kJson};
  headers.insert(headers.end(), extra.begin(), extra.end());
  return h.client().request("POST", target, headers, body);
}

std::string text_of(const store::Statement& r) {
  return r.text(0).value();
}

std::string position_json(const std::string& instrument, long net, double avg,
                          const std::string& excursion = "") {
  return R"({"instrument":")" + instrument + R"(","account":"SIM101","net_position":)" + std::to_string(net) +
         R"(,"average_price":)" + std::to_string(avg) + R"(,"timestamp":"2025-05-01T15:00:00Z")" +
         (excursion.empty() ? "" : R"(,"excursion":)" + excursion) + "}";
}

}  // namespace

TEST(ApiFills, DuplicateFillIsAcceptedTwiceAndStoredOnce) {
  Harness h;
  ASSERT_TRUE(h.start());
  std::string open = fill_json("dup", "buy", 1, 100.0);
  EXPECT_EQ(post(h, "/v1/fills", open).body, R"({"status":"accepted"})");
  EXPECT_EQ(post(h, "/v1/fills", open).status, 202u);
  EXPECT_EQ(h.count("fills"), 1);
  EXPECT_EQ(h.open_position("NQ 03-25", "SIM101")->net, 1);

  std::string close = fill_json("dup-close", "sell", 1, 104.0, "2025-05-01T14:05:00Z");
  EXPECT_EQ(post(h, "/v1/fills", close).status, 202u);
  EXPECT_EQ(post(h, "/v1/fills", close).status, 202u);
  EXPECT_EQ(h.count("fills"), 2);
  EXPECT_EQ(h.count("trades"), 1);
  EXPECT_EQ(h.jobs->taken().size(), 1u);
}

TEST(ApiFills, FlipClosesOneTradeAndLeavesTheRestOpen) {
  velto_log::testing::Capture cap;
  Harness h;
  ASSERT_TRUE(h.start());
  EXPECT_EQ(post(h, "/v1/fills", fill_json("a", "buy", 2, 100.0, "2025-05-01T14:00:00Z")).status, 202u);
  EXPECT_EQ(post(h, "/v1/fills", fill_json("b", "sell", 3, 104.0, "2025-05-01T14:10:00Z")).status, 202u);

  EXPECT_EQ(h.count("trades"), 1);
  auto jobs = h.jobs->taken();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].direction, qz_core::Direction::Long);
  EXPECT_EQ(jobs[0].size_peak, 2u);
  EXPECT_EQ(jobs[0].pnl_points, 8.0);
  // Stored 'pending' before its job was handed on.
  EXPECT_EQ(h.query_one<std::string>("SELECT clip_status FROM trades", text_of), "pending");

  auto open = h.open_position("NQ 03-25", "SIM101");
  ASSERT_TRUE(open);
  EXPECT_EQ(open->net, -1);
  EXPECT_EQ(open->direction, qz_core::Direction::Short);
  EXPECT_EQ(open->entry_ts, time_at("2025-05-01T14:10:00Z"));
  auto infos = cap.messages(Level::Info, "qz_core::api");
  EXPECT_EQ(std::count(infos.begin(), infos.end(), "trade closed; extracting clip in background"), 1);
  EXPECT_TRUE(cap.contains(Level::Info, "trade closed; extracting clip in background"));
}

TEST(ApiFills, AFillAndTheTradeItClosesAreStoredTogetherOrNotAtAll) {
  // Each write of the closing trade fails once; the fill must not be kept without it.
  struct Case {
    const char* name;
    const char* trigger;
  } cases[] = {
      {"the trade row", "BEFORE INSERT ON trades"},
      // The mark is written with the row: a trade row without it never reaches the journal.
      {"its pending mark", "BEFORE INSERT ON trades WHEN NEW.clip_status = 'pending'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    ASSERT_TRUE(h.start());
    ASSERT_EQ(post(h, "/v1/fills", fill_json("open", "buy", 1, 100.0)).status, 202u);
    auto exec = [&](const std::string& sql) {
      ASSERT_TRUE(h.journal().with_lock([&](store::Connection& conn) { return store::execute(conn, sql); }));
    };
    exec(std::string("CREATE TRIGGER fail_once ") + c.trigger +
         " BEGIN SELECT RAISE(ABORT, 'disk trouble'); END");

    const std::string close = fill_json("close", "sell", 1, 104.0, "2025-05-01T14:05:00Z");
    Response refused = post(h, "/v1/fills", close);
    EXPECT_EQ(refused.status, 500u);
    EXPECT_EQ(h.count("fills"), 1);
    EXPECT_EQ(h.count("trades"), 0);
    EXPECT_TRUE(h.jobs->taken().empty());
    ASSERT_TRUE(h.open_position("NQ 03-25", "SIM101"));  // the engine is as it was
    EXPECT_EQ(h.open_position("NQ 03-25", "SIM101")->net, 1);

    // The sender's retry closes the round trip.
    exec("DROP TRIGGER fail_once");
    EXPECT_EQ(post(h, "/v1/fills", close).status, 202u);
    EXPECT_EQ(h.count("fills"), 2);
    EXPECT_EQ(h.query_one<std::string>("SELECT clip_status FROM trades", text_of), "pending");
    EXPECT_EQ(h.jobs->taken().size(), 1u);
    EXPECT_FALSE(h.open_position("NQ 03-25", "SIM101"));
  }
}

TEST(ApiFills, ValidationOrderAndTexts) {
  velto_log::testing::Capture cap;
  Harness h;
  ASSERT_TRUE(h.start());
  struct Case {
    std::string body;
    std::string detail;
  } cases[] = {
      {fill_json("v1", "buy", 0, -1.0), "size must be greater than 0"},
      {fill_json("v2", "buy", 1, -0.5), "price must be a finite, non-negative number"},
      {fill_json("v3", "buy", 1, 1.0, "2025-05-01T14:03:22Z", "   "), "instrument must be non-empty"},
      {fill_json("v4", "buy", 1, 1.0, "2025-05-01T14:03:22Z", "\u3000"), "instrument must be non-empty"},
      {fill_json("v5", "buy", 1, 1.0, "2025-05-01T14:03:22Z", "ES", ""), "account must be non-empty"},
      {fill_json("", "buy", 1, 1.0), "fill_id must be non-empty"},
  };
  for (const auto& c : cases) {
    Response r = post(h, "/v1/fills", c.body);
    EXPECT_EQ(r.status, 400u) << c.body;
    EXPECT_EQ(r.body, R"({"detail":")" + c.detail + R"(","error":"invalid_fill"})") << c.body;
  }
  EXPECT_EQ(post(h, "/v1/fills", fill_json("zero-price", "buy", 1, 0.0)).status, 202u);
  EXPECT_EQ(h.count("fills"), 1);
  auto warns = cap.events();
  std::erase_if(warns, [](const auto& e) { return e.message != "rejecting invalid fill (400)"; });
  ASSERT_EQ(warns.size(), 6u);
  EXPECT_EQ(warns[0].fields[0].name, "fill_id");
  EXPECT_EQ(warns[0].fields[0].value, "v1");
}

TEST(ApiFills, FutureStampsAreClampedToReceipt) {
  velto_log::testing::Capture cap;
  Harness::Options o;
  o.now = [] { return time_at("2025-05-01T14:00:00Z"); };
  Harness h(o);
  ASSERT_TRUE(h.start());
  auto stored = [&](const std::string& id) {
    return h.query_one<std::string>("SELECT timestamp FROM fills WHERE fill_id = '" + id + "'", text_of);
  };
  post(h, "/v1/fills", fill_json("past", "buy", 1, 1.0, "2025-04-30T09:00:00Z"));
  post(h, "/v1/fills", fill_json("at120", "buy", 1, 1.0, "2025-05-01T14:02:00Z"));
  post(h, "/v1/fills", fill_json("past120", "buy", 1, 1.0, "2025-05-01T14:02:00.000000001Z"));
  post(h, "/v1/fills", fill_json("ten-min", "buy", 1, 1.0, "2025-05-01T14:10:00Z"),
       {"x-velto-sidecar: atas/1"});
  EXPECT_EQ(stored("past"), "2025-04-30T09:00:00+00:00");
  EXPECT_EQ(stored("at120"), "2025-05-01T14:02:00+00:00");
  EXPECT_EQ(stored("past120"), "2025-05-01T14:00:00+00:00");
  EXPECT_EQ(stored("ten-min"), "2025-05-01T14:00:00+00:00");

  // The first clamp of each sender warns; later ones are debug.
  auto warns = cap.events();
  std::erase_if(warns, [](const auto& e) { return !e.message.starts_with("fill timestamp is implausibly"); });
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_EQ(warns[0].fields[1].value, "unknown");
  EXPECT_EQ(warns[1].fields[1].value, "atas/1");
  EXPECT_EQ(warns[1].fields[3].name, "skew_secs");
  EXPECT_EQ(warns[1].fields[3].value, "600");
  post(h, "/v1/fills", fill_json("again", "buy", 1, 1.0, "2025-05-01T15:00:00Z"),
       {"x-velto-sidecar: atas/1"});
  EXPECT_TRUE(cap.contains(Level::Debug, "clamping future-stamped fill to receipt time (F10)"));
}

TEST(ApiFills, ConnectionTests) {
  Harness h;
  ASSERT_TRUE(h.start());
  auto [nonce, rx] = h.registries.begin_test("ninjatrader");
  std::string fill = fill_json("t1", "buy", 1, 1.0);
  std::vector<std::string> id{"x-velto-sidecar: ninjatrader/8.1"};

  auto with_test = [&](const std::string& value) {
    std::vector<std::string> headers = id;
    headers.push_back("x-velto-test: " + value);
    return headers;
  };
  EXPECT_EQ(post(h, "/v1/fills", fill, with_test(" " + nonce + " ")).body, R"({"result":"test_ok"})");
  auto pass = rx.try_recv();
  ASSERT_TRUE(pass);
  EXPECT_EQ(std::get<api::test_result::Pass>(*pass).instrument, "NQ 03-25");
  EXPECT_EQ(std::get<api::test_result::Pass>(*pass).version, "8.1");

  EXPECT_EQ(post(h, "/v1/fills", fill, with_test("nobody")).body, R"({"result":"test_unknown_nonce"})");

  auto [n2, rx2] = h.registries.begin_test("ninjatrader");
  EXPECT_EQ(post(h, "/v1/fills", fill_json("t2", "buy", 0, 1.0), with_test(n2)).body,
            R"({"result":"test_rejected"})");
  EXPECT_EQ(rx2.try_recv(),
            api::IntegrationTestResult(api::test_result::Rejected{"size must be greater than 0"}));

  auto [n3, rx3] = h.registries.begin_test("ninjatrader");
  Response plain = h.client().request("POST", "/v1/fills",
                                      {bearer(), "Content-Type: text/plain", "x-velto-test: " + n3}, fill);
  EXPECT_EQ(plain.body, R"({"result":"test_rejected"})");
  EXPECT_EQ(rx3.try_recv(), api::IntegrationTestResult(api::test_result::Rejected{"malformed fill body"}));

  // A wrong token is refused before the test is looked at.
  EXPECT_EQ(h.client().request("POST", "/v1/fills", {kJson, "x-velto-test: x"}, fill).status, 401u);

  // Nothing of a test is stored.
  EXPECT_EQ(h.count("fills"), 0);

  // A blank test header, or one with bytes outside visible ASCII, makes an ordinary fill.
  EXPECT_EQ(post(h, "/v1/fills", fill_json("t3", "buy", 1, 1.0), {"x-velto-test:    "}).status, 202u);
  EXPECT_EQ(post(h, "/v1/fills", fill_json("t4", "buy", 1, 1.0), {"x-velto-test: caf\xc3\xa9"}).status, 202u);
  EXPECT_EQ(h.count("fills"), 2);

  // The test fills were heartbeats of the platform.
  auto snap = h.registries.liveness_snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_TRUE(snap[0].heartbeats);
  EXPECT_TRUE(snap[0].test_passed);
}

TEST(ApiPositions, ValidationAndReconcile) {
  Harness h;
  ASSERT_TRUE(h.start());
  struct Case {
    std::string body;
    unsigned status;
    std::string answer;
  } cases[] = {
      {position_json("ES", 0, 0), 202, R"({"changed":false,"status":"reconciled"})"},
      {position_json("ES", 3, 0), 400,
       R"({"detail":"average_price must be finite and positive when net_position != 0","error":"invalid_position"})"},
      {position_json("ES", -1, -5), 400,
       R"({"detail":"average_price must be finite and positive when net_position != 0","error":"invalid_position"})"},
      {position_json("ES", 2, 5000), 202, R"({"changed":true,"status":"reconciled"})"},
      {position_json("ES", 2, 5000), 202, R"({"changed":false,"status":"reconciled"})"},
      {position_json("ES", 0, 0), 202, R"({"changed":true,"status":"reconciled"})"},
  };
  for (const auto& c : cases) {
    Response r = post(h, "/v1/position", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
  }
  EXPECT_EQ(h.count("position_snapshots"), 1);
  EXPECT_FALSE(h.open_position("ES", "SIM101"));
}

TEST(ApiPositions, HoldExcursionOnAFlatSnapshot) {
  velto_log::testing::Capture cap;
  Harness h;
  ASSERT_TRUE(h.start());
  auto trade_excursion = [&](const std::string& instrument) {
    return h.query_one<std::string>(
        "SELECT printf('%g %g %s %s %d', mfe_points, mae_points, COALESCE(mfe_at, '-'), COALESCE(mae_at, "
        "'-'), "
        "excursion_partial) FROM trades WHERE instrument = '" +
            instrument + "'",
        text_of);
  };
  const std::string x = R"({"high_price":104,"low_price":98,"high_ts":"2025-05-01T14:01:00Z",)"
                        R"("low_ts":"2025-05-01T14:02:00Z","partial":true})";

  // No trade yet: nothing to attach to.
  EXPECT_EQ(post(h, "/v1/position", position_json("NQ 03-25", 0, 0, x)).status, 202u);
  EXPECT_TRUE(cap.contains(Level::Debug, "excursion on flat reconcile but no closed trade to attach to"));

  // A long round trip at 100, then a short one at 100.
  post(h, "/v1/fills", fill_json("l1", "buy", 1, 100.0, "2025-05-01T14:00:00Z"));
  post(h, "/v1/fills", fill_json("l2", "sell", 1, 101.0, "2025-05-01T14:03:00Z"));
  post(h, "/v1/fills", fill_json("s1", "sell", 1, 100.0, "2025-05-01T14:00:00Z", "ES"));
  post(h, "/v1/fills", fill_json("s2", "buy", 1, 99.0, "2025-05-01T14:03:00Z", "ES"));

  // Not flat: the excursion is ignored.
  EXPECT_EQ(post(h, "/v1/position", position_json("NQ 03-25", 1, 100, x)).status, 202u);
  EXPECT_EQ(trade_excursion("NQ 03-25"), "0 0 - - 0");

  // Flat with nothing to change in the engine still attaches.
  EXPECT_EQ(post(h, "/v1/position", position_json("NQ 03-25", 0, 0, x)).body,
            R"({"changed":true,"status":"reconciled"})");
  EXPECT_EQ(trade_excursion("NQ 03-25"), "4 -2 2025-05-01T14:01:00+00:00 2025-05-01T14:02:00+00:00 1");
  EXPECT_EQ(post(h, "/v1/position", position_json("ES", 0, 0, x)).body,
            R"({"changed":false,"status":"reconciled"})");
  EXPECT_EQ(trade_excursion("ES"), "2 -4 2025-05-01T14:02:00+00:00 2025-05-01T14:01:00+00:00 1");

  // A scaled extreme is dropped and the answer does not change.
  const std::string scaled = R"({"high_price":1050,"low_price":98})";
  EXPECT_EQ(post(h, "/v1/position", position_json("ES", 0, 0, scaled)).status, 202u);
  EXPECT_EQ(trade_excursion("ES"), "2 -4 2025-05-01T14:02:00+00:00 2025-05-01T14:01:00+00:00 1");
  EXPECT_TRUE(cap.contains(Level::Warn, "implausible hold excursion dropped (scaled-price guard)"));

  // A high below the entry gives no favourable move; the instants may be left out.
  EXPECT_EQ(
      post(h, "/v1/position", position_json("ES", 0, 0, R"({"high_price":100.5,"low_price":101})")).status,
      202u);
  EXPECT_EQ(trade_excursion("ES"), "0 -0.5 - - 0");
}

TEST(ApiHealth, IdentitiesAndTestOffers) {
  velto_log::testing::Capture cap;
  Harness h;
  ASSERT_TRUE(h.start());
  auto health = [&](std::vector<std::string> headers) {
    headers.push_back(bearer());
    return h.client().request("GET", "/v1/health", headers).body;
  };
  EXPECT_EQ(
      health({"x-velto-sidecar: ninjatrader/8.1"}),
      R"({"api_version":"v1","sidecars":["ninjatrader/8.1"],"status":"ok","test_nonce":null,"test_requested":false})");

  auto [nonce, rx] = h.registries.begin_test("ninjatrader");
  EXPECT_EQ(
      health({"x-velto-sidecar: sierra/2"}),
      R"({"api_version":"v1","sidecars":["ninjatrader/8.1","sierra/2"],"status":"ok","test_nonce":null,"test_requested":false})");
  EXPECT_EQ(
      health({"x-velto-sidecar: ninjatrader  "}),
      R"({"api_version":"v1","sidecars":["ninjatrader","ninjatrader/8.1","sierra/2"],"status":"ok","test_nonce":null,"test_requested":false})");
  EXPECT_EQ(
      health({"X-Brindlex-Sidecar: ninjatrader/8.0"}),
      R"({"api_version":"v1","sidecars":["ninjatrader","ninjatrader/8.0","ninjatrader/8.1","sierra/2"],"status":"ok","test_nonce":")" +
          nonce + R"(","test_requested":true})");
  // Offered once.
  EXPECT_THAT(health({"x-velto-sidecar: ninjatrader/8.1"}), testing::HasSubstr(R"("test_requested":false)"));

  // An empty version records nothing, but the platform's test is still offered.
  auto [qnonce, qrx] = h.registries.begin_test("quantower");
  EXPECT_THAT(health({"x-velto-sidecar: quantower/"}), testing::HasSubstr(R"("test_requested":true)"));

  // The journal heard of the identities that name a platform and a version, as heartbeats.
  EXPECT_THAT(h.sidecars_seen(), ElementsAre("sierra 2 heartbeats", "ninjatrader 8.1 heartbeats"));

  // A wrong token: refused, and its identity is not listed.
  EXPECT_EQ(h.client().request("GET", "/v1/health", {"x-velto-sidecar: atas/1", bearer("no")}).status, 401u);
  EXPECT_THAT(health({}), testing::Not(testing::HasSubstr("atas")));
  health({"x-velto-sidecar:", "x-brindlex-sidecar: motivewave/1"});
  EXPECT_THAT(health({}), testing::Not(testing::HasSubstr("motivewave")));
  auto warns = cap.messages(Level::Warn, "qz_core::api");
  EXPECT_EQ(
      std::count(
          warns.begin(), warns.end(),
          "sidecar did not identify itself (no X-Velto-Sidecar or X-Brindlex-Sidecar header); it may be "
          "outdated"),
      1);
}

// A time the journal could not read back (a year outside 0000-9999 once in UTC) never gets in:
// every door refuses it as the instant reader refuses any instant out of range.
TEST(ApiIntake, TimesOutsideTheFourDigitYearsAreRefusedAtTheDoor) {
  Harness h;
  ASSERT_TRUE(h.start());
  const std::string excursion_at = R"({"high_price":1,"low_price":1,"high_ts":")";
  for (std::string at : {"0000-01-01T00:00:00+00:01", "-0001-12-31T23:59:00Z", "9999-12-31T23:59:60Z",
                         "9999-12-31T23:30:00-01:00", "+10000-01-01T00:00:00Z"}) {
    SCOPED_TRACE(at);
    const struct {
      const char* target;
      std::string body;
      std::string code;
      std::string field;
    } doors[] = {
        {"/v1/fills", fill_json("f", "buy", 1, 1.0, at), "invalid_fill", "timestamp"},
        {"/v1/position",
         std::regex_replace(position_json("ES", 1, 5000), std::regex("2025-05-01T15:00:00Z"), at),
         "invalid_position", "timestamp"},
        {"/v1/position", position_json("ES", 0, 0, excursion_at + at + "\"}"), "invalid_position",
         "excursion.high_ts"},
        {"/v1/tag", R"({"timestamp":")" + at + R"("})", "invalid_tag", "timestamp"},
    };
    for (const auto& d : doors) {
      Response r = post(h, d.target, d.body);
      EXPECT_EQ(r.status, 422u) << d.target << " " << d.body;
      EXPECT_TRUE(std::regex_match(
          r.body,
          std::regex(R"(\{"detail":"Failed to deserialize the JSON body into the target type: )" + d.field +
                     R"(: input is out of range at line 1 column [0-9]+","error":")" + d.code + R"("\})")))
          << r.body;
    }
  }
  EXPECT_EQ(h.count("fills") + h.count("position_snapshots") + h.count("markers"), 0);
  // The first and the last instants of the range get in.
  EXPECT_EQ(post(h, "/v1/fills", fill_json("first", "buy", 1, 1.0, "0000-01-01T00:00:00Z")).status, 202u);
  EXPECT_EQ(post(h, "/v1/tag", R"({"timestamp":"9999-12-31T23:59:59.999999999Z"})").status, 200u);
}

// A snapshot stamped ahead is kept at the time it came, as a fill is: stamped in the year 9999
// it would pass for the broker's latest word over every fill at each start.
TEST(ApiPositions, FutureStampsAreClampedToReceipt) {
  velto_log::testing::Capture cap;
  Harness::Options o;
  o.now = [] { return time_at("2025-05-01T14:00:00Z"); };
  Harness h(o);
  ASSERT_TRUE(h.start());
  auto at = [](const std::string& instrument, const std::string& ts) {
    return std::regex_replace(position_json(instrument, 1, 5000), std::regex("2025-05-01T15:00:00Z"), ts);
  };
  auto stored = [&](const std::string& instrument) {
    return h.query_one<std::string>(
        "SELECT ts FROM position_snapshots WHERE instrument = '" + instrument + "'", text_of);
  };
  const std::pair<std::string, std::string> cases[] = {
      {"2025-04-30T09:00:00Z", "2025-04-30T09:00:00+00:00"},
      {"2025-05-01T14:02:00Z", "2025-05-01T14:02:00+00:00"},
      {"2025-05-01T14:02:00.000000001Z", "2025-05-01T14:00:00+00:00"},
      {"9999-12-31T23:59:59Z", "2025-05-01T14:00:00+00:00"},
  };
  int n = 0;
  for (const auto& [sent, kept] : cases) {
    const std::string instrument = "I" + std::to_string(n++);
    EXPECT_EQ(post(h, "/v1/position", at(instrument, sent)).status, 202u) << sent;
    EXPECT_EQ(stored(instrument), kept) << sent;
    EXPECT_EQ(h.open_position(instrument, "SIM101")->entry_ts, time_at(kept.c_str())) << sent;
  }
  EXPECT_TRUE(cap.contains(
      Level::Warn, "position timestamp is implausibly in the future — clamping to receipt time (F10)"));
}

TEST(ApiTags, MarkerAnswerAndStorage) {
  Harness h;
  ASSERT_TRUE(h.start());
  const std::string body = R"({"timestamp":"2031-01-01T00:00:00.5+01:00","note":"entry"})";
  Response first = post(h, "/v1/tag", body, {"x-velto-sidecar: atas/6.1"});
  Response second = post(h, "/v1/tag", body);
  EXPECT_EQ(first.status, 200u);
  EXPECT_TRUE(std::regex_match(
      first.body, std::regex(R"(\{"clipped":false,"created_at":"[0-9T:.-]+\+00:00","id":"[0-9a-f-]{36}",)"
                             R"("note":"entry","ts":"2030-12-31T23:00:00\.500\+00:00"\})")))
      << first.body;
  EXPECT_NE(first.body.substr(first.body.find("\"id\"")), second.body.substr(second.body.find("\"id\"")));
  EXPECT_EQ(h.count("markers"), 2);
  EXPECT_THAT(post(h, "/v1/tag", R"({"timestamp":"2025-05-01T14:03:22Z"})").body,
              testing::HasSubstr(R"("note":null,)"));

  Response missing = post(h, "/v1/tag", R"({"note":"n"})", {"x-velto-sidecar: sierra/3"});
  EXPECT_EQ(missing.status, 422u);
  // The marker poster is a data sender; the rejected one was not identified.
  EXPECT_THAT(h.sidecars_seen(), ElementsAre("atas 6.1"));
}
