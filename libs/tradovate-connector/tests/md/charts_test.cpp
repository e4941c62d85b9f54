#include "tradovate_connector/md/charts.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tradovate_connector/records/records.hpp"

namespace tradovate_connector::md {
namespace {

using Kind = MdSessionEnd::Kind;

Instant at(std::string_view text) {
  return *records::parse_instant(text);
}
velto_json::Value json(std::string_view text) {
  return *velto_json::parse_value(text);
}

TEST(ChartRequest, BodyBytes) {
  EXPECT_EQ(
      chart_request_body(3517, at("2024-05-01T13:45:10.250Z"), at("2024-05-01T14:02:00Z")),
      R"({"chartDescription":{"elementSize":1,"elementSizeUnit":"UnderlyingUnits","underlyingType":"Tick",)"
      R"("withHistogram":false},"symbol":3517,"timeRange":{"asFarAsTimestamp":"2024-05-01T13:45:10.250+00:00",)"
      R"("closestTimestamp":"2024-05-01T14:02:00+00:00"}})");
  std::string fine =
      chart_request_body(-7, at("2024-05-01T13:45:10.000250Z"), at("2024-05-01T14:02:00.000000001Z"));
  EXPECT_NE(fine.find(R"("symbol":-7)"), std::string::npos);
  EXPECT_NE(fine.find(R"("asFarAsTimestamp":"2024-05-01T13:45:10.000250+00:00")"), std::string::npos);
  EXPECT_NE(fine.find(R"("closestTimestamp":"2024-05-01T14:02:00.000000001+00:00")"), std::string::npos);
  EXPECT_EQ(cancel_chart_body(10), R"({"subscriptionId":10})");
  EXPECT_EQ(quote_body(3517), R"({"symbol":3517})");
}

TEST(ChartTicks, PriceAndTimeFromTheirBases) {
  const std::int64_t bt = at("2024-05-01T13:45:10Z").unix_millis();
  auto element = [&](std::string tks, std::string extra = R"("bp":20800,"ts":0.25)") {
    return json(R"({"id":10,"bt":)" + std::to_string(bt) + "," + extra + R"(,"tks":[)" + tks + "]}");
  };
  auto ticks = parse_chart_ticks(element(R"({"t":1500,"p":4})"));
  ASSERT_EQ(ticks.size(), 1u);
  EXPECT_EQ(ticks[0].price, 5201.0);
  EXPECT_EQ(ticks[0].time, at("2024-05-01T13:45:11.500Z"));

  // Ticks that do not read are skipped one by one; the rest stay in order.
  ticks = parse_chart_ticks(element(R"({"t":1.5,"p":4},{"p":4},{"t":0},{"t":0,"p":-20800},{"t":0,"p":"4"},)"
                                    R"({"t":9223372036854775807,"p":1},{"t":2000,"p":-4.5})"));
  ASSERT_EQ(ticks.size(), 1u);
  EXPECT_EQ(ticks[0].price, (20800 - 4.5) * 0.25);
  EXPECT_EQ(ticks[0].time, at("2024-05-01T13:45:12Z"));

  // Without usable bases or tick size the element has no ticks.
  for (std::string extra : {R"("ts":0.25)", R"("bp":20800)", R"("bp":20800,"ts":0)",
                            R"("bp":20800,"ts":-0.25)", R"("bp":"x","ts":0.25)"})
    EXPECT_TRUE(parse_chart_ticks(element(R"({"t":1,"p":1})", extra)).empty()) << extra;
  EXPECT_TRUE(parse_chart_ticks(json(R"({"bt":1.5,"bp":1,"ts":1,"tks":[{"t":1,"p":1}]})")).empty());
  // A price that overflows.
  EXPECT_TRUE(parse_chart_ticks(json(R"({"bt":0,"bp":0,"ts":10,"tks":[{"t":0,"p":1e308}]})")).empty());
  // A time past the calendar's end.
  EXPECT_TRUE(
      parse_chart_ticks(json(R"({"bt":9000000000000000000,"bp":1,"ts":1,"tks":[{"t":0,"p":1}]})")).empty());
}

TEST(ChartExcursion, FirstTickOfATieAndTheWindow) {
  const Instant t1 = at("2024-05-01T13:46:00Z"), t2 = at("2024-05-01T13:47:00Z"),
                t3 = at("2024-05-01T13:48:00Z"), t4 = at("2024-05-01T13:49:00Z");
  std::vector<Tick> ticks = {{t1, 5201.0}, {t2, 5203.5}, {t3, 5203.5}, {t4, 5199.0}};
  auto x = excursion_from_ticks(ticks, t1, t4);
  ASSERT_TRUE(x);
  EXPECT_EQ(*x, (HoldExcursion{5203.5, t2, 5199.0, t4, false}));
  // The window's ends count; ticks outside it do not.
  x = excursion_from_ticks(ticks, t2, t3);
  ASSERT_TRUE(x);
  EXPECT_EQ(*x, (HoldExcursion{5203.5, t2, 5203.5, t2, false}));
  EXPECT_EQ(excursion_from_ticks(ticks, at("2024-05-01T14:00:00Z"), at("2024-05-01T15:00:00Z")),
            std::nullopt);
  EXPECT_EQ(excursion_from_ticks({}, t1, t4), std::nullopt);
}

TEST(Quotes, MalformedOnesAreSkippedOneByOne) {
  auto quotes = parse_quotes(json(
      R"({"quotes":[)"
      R"({"contractId":3517.0,"timestamp":"2024-05-01T13:45:10Z","entries":{"Trade":{"price":5201.25}}},)"
      R"({"contractId":3517,"timestamp":"yesterday","entries":{"Trade":{"price":5201.5}}},)"
      R"({"contractId":3517,"timestamp":"2024-05-01T13:45:11Z","entries":{"Bid":{"price":5201}}},)"
      R"({"contractId":3517,"timestamp":"2024-05-01T15:45:12+02:00","entries":{"Trade":{"price":5202}}},)"
      R"({"contractId":3600,"timestamp":"2024-05-01T13:45:13.5Z","entries":{"Trade":{"price":18000.75}}}]})"));
  ASSERT_EQ(quotes.size(), 2u);
  EXPECT_EQ(quotes[0], (MdEvent::Quote{3517, 5202.0, at("2024-05-01T13:45:12Z")}));
  EXPECT_EQ(quotes[1], (MdEvent::Quote{3600, 18000.75, at("2024-05-01T13:45:13.5Z")}));
  EXPECT_TRUE(parse_quotes(json(R"({"quotes":{}})")).empty());
  EXPECT_TRUE(parse_quotes(json(R"([1,2])")).empty());
}

TEST(MarketDataEnds, RefusedRequests) {
  struct Case {
    std::uint64_t id;
    std::uint16_t status;
    Kind kind;
    std::string_view text;
  };
  const Case cases[] = {
      {1, 401, Kind::AuthFailed, "market data authorization failed (status 401)"},
      {7, 403, Kind::AuthFailed, "market data authorization failed (status 403)"},
      {1, 400, Kind::AuthFailed, "market data authorization failed (status 400)"},
      {1, 429, Kind::Retry,
       "market data request failed (status 429) — the server could not answer right now"},
      {9, 503, Kind::Retry,
       "market data request failed (status 503) — the server could not answer right now"},
      {2, 404, Kind::GiveUp,
       "market data request refused (status 404) — the account may have no market-data subscription"},
      {2, 302, Kind::GiveUp,
       "market data request refused (status 302) — the account may have no market-data subscription"},
  };
  for (const auto& c : cases) {
    auto [kind, text] = request_error_text(c.id, c.status);
    EXPECT_EQ(kind, c.kind) << c.status;
    EXPECT_EQ(text, c.text);
  }
}

TEST(MarketDataEnds, ShutdownEvents) {
  auto message = [](std::string_view text) { return *records::read_socket_messages(text).value().begin(); };
  struct Case {
    std::string_view frame;
    std::optional<MdSessionEnd> end;
  };
  const Case cases[] = {
      {R"([{"e":"shutdown","d":{"reasonCode":"DeviceQuotaReached"}}])",
       MdSessionEnd{
           Kind::GiveUp,
           "market data stopped: DeviceQuotaReached — close another session or device to restore it"}},
      {R"([{"e":"shutdown","d":{"reasonCode":"IPQuotaReached"}}])",
       MdSessionEnd{Kind::GiveUp,
                    "market data stopped: IPQuotaReached — close another session or device to restore it"}},
      {R"([{"e":"shutdown","d":{"reasonCode":"devicequotareached"}}])",
       MdSessionEnd{Kind::Retry, "devicequotareached"}},
      {R"([{"e":"shutdown","d":{"reasonCode":"Maintenance"}}])", MdSessionEnd{Kind::Retry, "Maintenance"}},
      {R"([{"e":"shutdown"}])", MdSessionEnd{Kind::Retry, "shutdown"}},
      {R"([{"e":"shutdown","d":[1]}])", MdSessionEnd{Kind::Retry, "shutdown"}},
      {R"([{"e":"shutdown","d":{"reasonCode":7}}])", MdSessionEnd{Kind::Retry, "shutdown"}},
      {R"([{"e":"shutdown","i":4,"d":{"reasonCode":"DeviceQuotaReached"}}])", std::nullopt},
      {R"([{"e":"Shutdown","d":{"reasonCode":"DeviceQuotaReached"}}])", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shutdown_end(message(c.frame)), c.end) << c.frame;
}

}  // namespace
}  // namespace tradovate_connector::md
