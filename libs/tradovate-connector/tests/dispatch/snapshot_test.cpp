#include <gtest/gtest.h>

#include "dispatch/dispatch_support.hpp"
#include "tradovate_connector/dispatch/dispatcher.hpp"

namespace tradovate_connector::dispatch {
namespace {

using namespace dispatch_testing;
using velto_log::Level;
using velto_log::testing::Capture;

using Strings = std::vector<std::string>;

TEST(Snapshot, FillsInTimeThenIdOrder) {
  Session s;
  auto out = s.snapshot(frame({snapshot_message({fill_json(5, "10:00:05"), fill_json(9, "10:00:01"),
                                                 fill_json(3, "10:00:01"), fill_json(1, "10:00:03")})}));
  EXPECT_EQ(summaries(out), (Strings{"F TV:demo:3", "F TV:demo:9", "F TV:demo:1", "F TV:demo:5"}));
}

TEST(Snapshot, BooksOfEveryMessageComeFirst) {
  Session s;
  Capture cap;
  // The fills come in the message before the one that names the account and contract.
  auto out =
      s.snapshot(frame({R"({"i":2,"d":{"fills":[)" + fill_json(1, "10:00:00") + "]}}",
                        R"({"i":2,"d":{"contracts":[{"id":3517,"name":"ESM4"},{"id":7}],)"
                        R"("accounts":[{"id":11,"name":"DEMO-1234-56"},{"name":"x"}],"orders":[{"id":1}]}})",
                        props("fill", fill_json(2, "10:00:01"))}));
  EXPECT_EQ(summaries(out), Strings{"F TV:demo:1"});  // the entity event in the frame is not dispatched
  auto contract_warn = events_named(cap, "tradovate: snapshot contract did not deserialize");
  ASSERT_EQ(contract_warn.size(), 1u);
  EXPECT_EQ(contract_warn[0].level, Level::Warn);
  EXPECT_EQ(field(contract_warn[0], "keys"), R"(["id"])");
  EXPECT_EQ(field(contract_warn[0], "error"), "missing field `name`");
  EXPECT_EQ(events_named(cap, "tradovate: snapshot account did not deserialize").size(), 1u);
  EXPECT_EQ(s.d.books.contracts.size(), 1u);
  auto summary =
      events_named(cap, "tradovate: snapshot absorbed — accounts NOT in the allowlist are ignored");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(field(summary[0], "contracts"), "1");
  EXPECT_EQ(field(summary[0], "known_accounts"), R"(["…-56"])");
  EXPECT_EQ(field(summary[0], "allowlist"), R"(["…-56"])");
  auto listed = events_named(cap, "tradovate: snapshot contract");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(field(listed[0], "normalized"), "ES 06-4");
}

TEST(Snapshot, UnreadableFillsAndNonArraysArePassedOver) {
  Session s;
  Capture cap;
  auto out = s.snapshot(
      frame({snapshot_message({fill_json(1, "10:00:00", kEs, "11", "Buy", "-1"), fill_json(2, "10:00:00")}),
             R"({"i":2,"d":{"contracts":{"id":1},"fills":"none"}})", R"({"i":2})"}));
  EXPECT_EQ(summaries(out), Strings{"F TV:demo:2"});
  auto e = events_named(cap, "tradovate: SNAPSHOT FILL DID NOT DESERIALIZE — a trade may be missing");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].level, Level::Error);
  EXPECT_EQ(field(e[0], "error"), "invalid value: integer `-1`, expected u32");
}

TEST(Snapshot, EmptyAllowlistMapsAndIgnores) {
  Session s(Strings{});
  Capture cap;
  EXPECT_TRUE(s.snapshot(frame({snapshot_message({fill_json(1, "10:00:00")})})).empty());
  EXPECT_EQ(events_named(cap, "tradovate: fill mapped").size(), 1u);
  EXPECT_EQ(events_named(cap, "fill IGNORED: account is not opted in (Settings -> Tradovate)").size(), 1u);
  EXPECT_EQ(
      field(
          events_named(cap, "tradovate: snapshot absorbed — accounts NOT in the allowlist are ignored").at(0),
          "allowlist"),
      "[]");
}

TEST(Snapshot, SplitOverFramesGivesTheSamePayloads) {
  const std::string fills = "[" + fill_json(2, "10:00:02") + "," + fill_json(1, "10:00:01") + "]";
  Session whole;
  auto one = whole.snapshot(frame({snapshot_message({fill_json(2, "10:00:02"), fill_json(1, "10:00:01")})}));

  Session split;
  std::vector<Payload> three;
  for (const std::string& part :
       {std::string(R"({"i":2,"s":200,"d":{"accounts":[{"id":11,"name":"DEMO-1234-56"}]}})"),
        std::string(R"({"i":2,"s":200,"d":{"contracts":[{"id":3517,"name":"ESM4"}]}})"),
        R"({"i":2,"s":200,"d":{"fills":)" + fills + "}}"}) {
    for (auto& p : split.snapshot(frame({part})))
      three.push_back(std::move(p));
  }
  ASSERT_EQ(summaries(one), (Strings{"F TV:demo:1", "F TV:demo:2"}));
  EXPECT_EQ(three, one);
}

// A session that knows the books and has seen the key flat once, so its holds begin in view.
Session watching() {
  Session s;
  s.snapshot(frame({snapshot_message()}));
  s.position(0, "09:00:00");
  return s;
}

std::optional<BackfillRequest> only_request(Dispatcher& d) {
  if (d.md_outbox.size() != 1) return std::nullopt;
  auto* b = std::get_if<MdCommand::Backfill>(&d.md_outbox.front().value);
  if (b == nullptr) return std::nullopt;
  return b->request;
}

HoldExcursion answer(double high, std::string_view high_at, double low, std::string_view low_at,
                     bool partial = false) {
  return HoldExcursion{high, at(high_at), low, at(low_at), partial};
}

TEST(Backfill, ACompleteHoldAsksNothing) {
  Session s = watching();
  s.position(1, "10:00:00", "5200");
  check_quote_magnitude(s.d, kEs, 5201.0, at("10:00:01"));
  auto flat = s.position(0, "10:30:00");
  ASSERT_TRUE(flat.at(0).position().excursion.has_value());
  EXPECT_FALSE(flat.at(0).position().excursion->partial);
  EXPECT_TRUE(s.d.md_outbox.empty());
  EXPECT_TRUE(s.d.hold_starts.empty());
}

TEST(Backfill, HoldsFirstSeenOpenAskWithinFourHours) {
  struct Case {
    std::string closed_at;
    bool asks;
  };
  const std::vector<Case> cases = {{"13:00:00", true}, {"14:00:00", true}, {"14:00:01", false}};
  for (const auto& c : cases) {
    Session s;
    s.snapshot(frame({snapshot_message()}));
    s.position(2, "10:00:00", "5200");  // first seen open
    check_quote_magnitude(s.d, kEs, 5201.0, at("10:00:01"));
    auto flat = s.position(0, c.closed_at);
    ASSERT_TRUE(flat.at(0).position().excursion->partial) << c.closed_at;
    auto request = only_request(s.d);
    ASSERT_EQ(request.has_value(), c.asks) << c.closed_at;
    EXPECT_TRUE(s.d.hold_starts.empty());
    if (!request) continue;
    EXPECT_EQ(request->account, kAccountName);
    EXPECT_EQ(request->contract_id, kEs);
    EXPECT_EQ(request->hold_start, at("10:00:00"));
    EXPECT_EQ(request->hold_end, at(c.closed_at));
    auto merged = check_backfill_answer(s.d, request->request_id, kEs, kAccountName,
                                        answer(5230.0, "11:00:00", 5180.0, "12:00:00"));
    ASSERT_TRUE(merged.has_value());
    EXPECT_EQ(merged->excursion, answer(5230.0, "11:00:00", 5180.0, "12:00:00", true));  // stays partial
    EXPECT_EQ(merged->net_position, 0);
    EXPECT_EQ(merged->timestamp, at(c.closed_at));
    EXPECT_TRUE(s.d.pending_backfills.empty());
  }
}

TEST(Backfill, NoQuotesThenAnAnswerWithTicks) {
  Session s = watching();
  s.position(1, "10:00:00", "5200");
  auto flat = s.position(0, "10:10:00");
  EXPECT_FALSE(flat.at(0).position().excursion.has_value());
  EXPECT_EQ(body(flat.at(0)).find("excursion"), std::string::npos);
  auto request = only_request(s.d);
  ASSERT_TRUE(request.has_value());
  auto second = check_backfill_answer(s.d, request->request_id, kEs, kAccountName,
                                      answer(5205.0, "10:01:00", 5195.0, "10:02:00"));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->excursion, answer(5205.0, "10:01:00", 5195.0, "10:02:00"));
  // An answer without ticks posts nothing and ends the request.
  s.position(1, "11:00:00", "5200");
  s.position(0, "11:10:00");
  auto again = std::get<MdCommand::Backfill>(s.d.md_outbox.back().value).request;
  EXPECT_EQ(check_backfill_answer(s.d, again.request_id, kEs, kAccountName, std::nullopt), std::nullopt);
  EXPECT_TRUE(s.d.pending_backfills.empty());
}

TEST(Backfill, AGapInAHoldFromFlatEndsComplete) {
  Session s = watching();
  s.position(1, "10:00:00", "5200");
  s.d.tracker.mark_open_holds_partial();  // the session's reaction to Gap
  check_quote_magnitude(s.d, kEs, 5201.0, at("10:05:00"));
  auto flat = s.position(0, "10:10:00");
  ASSERT_TRUE(flat.at(0).position().excursion->partial);
  auto request = only_request(s.d);
  ASSERT_TRUE(request.has_value());
  auto merged = check_backfill_answer(s.d, request->request_id, kEs, kAccountName,
                                      answer(5203.0, "10:01:00", 5199.0, "10:02:00"));
  ASSERT_TRUE(merged.has_value());
  EXPECT_FALSE(merged->excursion->partial);
  EXPECT_EQ(merged->excursion->high_price, 5203.0);
  EXPECT_EQ(merged->excursion->low_price, 5199.0);
}

TEST(Backfill, AnswersMustMatchTheirHold) {
  Session s = watching();
  s.position(1, "10:00:00", "5200");
  s.position(0, "10:10:00");
  auto request = *only_request(s.d);
  Capture cap;
  EXPECT_EQ(
      check_backfill_answer(s.d, request.request_id, 99, kAccountName, answer(1, "10:01:00", 1, "10:01:00")),
      std::nullopt);
  EXPECT_EQ(
      check_backfill_answer(s.d, request.request_id, kEs, "OTHER", answer(1, "10:01:00", 1, "10:01:00")),
      std::nullopt);
  auto mismatch =
      events_named(cap,
                   "tradovate: backfill answer does not match the hold that asked for it — discarded "
                   "rather than attached to the wrong trade");
  ASSERT_EQ(mismatch.size(), 2u);
  EXPECT_EQ(mismatch[0].level, Level::Error);
  EXPECT_EQ(field(mismatch[0], "answered_contract"), "99");
  EXPECT_EQ(field(mismatch[0], "expected_contract"), "3517");
  EXPECT_EQ(check_backfill_answer(s.d, request.request_id + 1000, kEs, kAccountName, std::nullopt),
            std::nullopt);
  EXPECT_TRUE(
      check_backfill_answer(s.d, request.request_id, kEs, kAccountName, answer(1, "10:01:00", 1, "10:01:00"))
          .has_value());
}

TEST(Backfill, ANewHoldAbandonsTheAnswer) {
  Session s = watching();
  s.position(1, "10:00:00", "5200");
  s.position(0, "10:10:00");
  auto request = *only_request(s.d);
  s.position(1, "10:20:00", "5200");
  Capture cap;
  EXPECT_EQ(
      check_backfill_answer(s.d, request.request_id, kEs, kAccountName, answer(1, "10:01:00", 1, "10:01:00")),
      std::nullopt);
  auto abandoned =
      events_named(cap, "tradovate: backfill abandoned — another hold has started on this key since");
  ASSERT_EQ(abandoned.size(), 1u);
  EXPECT_EQ(field(abandoned[0], "asked_generation"), "1");
  EXPECT_EQ(field(abandoned[0], "current_generation"), "2");
  EXPECT_TRUE(s.d.pending_backfills.empty());
}

TEST(Backfill, MergesWithStrictComparisons) {
  Session s;
  s.snapshot(frame({snapshot_message()}));
  s.position(1, "10:00:00", "5200");  // first seen open: partial, a backfill follows
  check_quote_magnitude(s.d, kEs, 5210.0, at("10:01:00"));
  check_quote_magnitude(s.d, kEs, 5190.0, at("10:02:00"));
  s.position(0, "10:10:00");
  auto request = *only_request(s.d);
  auto merged = check_backfill_answer(s.d, request.request_id, kEs, kAccountName,
                                      answer(5210.0, "10:00:30", 5189.75, "10:03:00"));
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(merged->excursion, answer(5210.0, "10:01:00", 5189.75, "10:03:00", true));
}

TEST(Backfill, RequestIdsAreNewAcrossSessions) {
  std::vector<std::uint64_t> ids;
  for (int session = 0; session < 2; ++session) {
    Session s = watching();
    s.position(1, "10:00:00", "5200");
    s.position(0, "10:10:00");
    ids.push_back(only_request(s.d)->request_id);
  }
  EXPECT_LT(ids[0], ids[1]);
}

}  // namespace
}  // namespace tradovate_connector::dispatch
