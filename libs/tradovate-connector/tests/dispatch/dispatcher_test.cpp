#include "tradovate_connector/dispatch/dispatcher.hpp"

#include <gtest/gtest.h>

#include "dispatch/dispatch_support.hpp"

namespace tradovate_connector::dispatch {
namespace {

using namespace dispatch_testing;
using velto_log::Level;
using velto_log::testing::Capture;

using Strings = std::vector<std::string>;

// A session whose books know ESM4 and the account, through the example snapshot.
Session known() {
  Session s;
  s.snapshot(frame({snapshot_message()}));
  return s;
}

TEST(EntityEvents, WhatCounts) {
  struct Case {
    std::string name;
    std::string message;
    Strings want;
  };
  const std::string good = fill_json(4123, "13:45:10.250");
  const std::vector<Case> cases = {
      {"fill", props("fill", good), {"F TV:demo:4123"}},
      {"type in upper case", props("Fill", good), {}},
      {"event prop", R"({"e":"prop","d":{"entityType":"fill","entity":)" + good + "}}", {}},
      {"no data", R"({"e":"props"})", {}},
      {"data null", R"({"e":"props","d":null})", {}},
      {"no entity", R"({"e":"props","d":{"entityType":"fill"}})", {}},
      {"entity type not a string", R"({"e":"props","d":{"entityType":5,"entity":)" + good + "}}", {}},
      {"other entity types", props("cashBalance", "{}"), {}},
      {"a response", R"({"i":2,"s":200,"d":{"entityType":"fill","entity":)" + good + "}}", {}},
  };
  for (const auto& c : cases) {
    Session s = known();
    Capture cap;
    EXPECT_EQ(summaries(s.feed(frame({c.message}))), c.want) << c.name;
    if (c.want.empty()) {
      EXPECT_TRUE(cap.events().empty()) << c.name << ": " << cap.events().front().message;
    }
  }
}

TEST(EntityEvents, UnreadableEntitiesAreLoggedWithSortedKeys) {
  Session s = known();
  Capture cap;
  EXPECT_TRUE(s.feed(frame({props("fill", fill_json(1, "10:00:00", kEs, "11", "Buy", "1.5"))})).empty());
  auto e = events_named(cap, "tradovate: FILL DID NOT DESERIALIZE — a trade will be missing");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].level, Level::Error);
  EXPECT_EQ(field(e[0], "error"), "invalid type: floating point `1.5`, expected u32");
  EXPECT_EQ(field(e[0], "keys"),
            R"(["accountId", "action", "contractId", "id", "price", "qty", "timestamp"])");

  EXPECT_TRUE(s.feed(frame({props("position", R"({"netPos":1})")})).empty());
  auto p = events_named(cap, "tradovate: POSITION DID NOT DESERIALIZE");
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(field(p[0], "keys"), R"(["netPos"])");

  cap.clear();
  EXPECT_TRUE(s.feed(frame({props("fill", "[1,2]")})).empty());
  EXPECT_EQ(
      field(events_named(cap, "tradovate: FILL DID NOT DESERIALIZE — a trade will be missing").at(0), "keys"),
      "None");
  cap.clear();
  EXPECT_TRUE(s.feed(frame({props("order", R"({"id":"x"})")})).empty());
  EXPECT_TRUE(cap.events().empty());
}

TEST(Fills, AccountThroughTheOrderAndUnresolvedOnes) {
  Session s = known();
  Capture cap;
  // No accountId: the order of the snapshot names the account.
  auto through_order = s.feed(frame(
      {props("fill",
             R"({"id":5,"contractId":3517,"orderId":900,"action":"Sell","qty":2,"price":5200,"timestamp":")" +
                 ts("10:00:00") + R"("})")}));
  ASSERT_EQ(summaries(through_order), Strings{"F TV:demo:5"});
  EXPECT_EQ(through_order[0].fill().account, kAccountName);
  // An order event links a new order.
  s.feed(frame({props("order", R"({"id":901,"accountId":11})")}));
  EXPECT_EQ(s.d.books.orders.at(901), 11);

  struct Case {
    std::string entity;
    std::string error;
  };
  const std::vector<Case> cases = {
      {fill_json(6, "10:00:00", kEs, "11", "cover"), "unrecognized fill action: cover"},
      {fill_json(7, "10:00:00", kEs, "12"), "unknown account id 12"},
      {R"({"id":8,"contractId":3517,"orderId":999,"action":"Buy","qty":1,"price":1,"timestamp":")" +
           ts("10:00:00") + R"("})",
       "fill 8 carries neither an accountId nor a resolvable orderId"},
  };
  for (const auto& c : cases) {
    cap.clear();
    EXPECT_TRUE(s.feed(frame({props("fill", c.entity)})).empty());
    auto w =
        events_named(cap,
                     "fill skipped: unresolved account (expected before the first snapshot; a persistent one "
                     "means the snapshot is incomplete)");
    ASSERT_EQ(w.size(), 1u) << c.entity;
    EXPECT_EQ(w[0].level, Level::Warn);
    EXPECT_EQ(field(w[0], "error"), c.error);
    EXPECT_EQ(field(w[0], "known_accounts"), "1");
    EXPECT_EQ(field(w[0], "known_orders"), "2");
  }
  EXPECT_TRUE(s.d.deferred.empty());
}

TEST(Fills, MappedIsLoggedBeforeTheAllowlist) {
  for (const Strings& allow : {Strings{}, Strings{"demo-1234-56"}, Strings{"DEMO-1234-56 "}}) {
    Session s(allow);
    s.snapshot(frame({snapshot_message()}));
    Capture cap;
    EXPECT_TRUE(s.fill(4123, "13:45:10.250").empty());
    EXPECT_TRUE(s.position(1, "13:45:10.250", "5201.25").empty());
    auto mapped = events_named(cap, "tradovate: fill mapped");
    ASSERT_EQ(mapped.size(), 1u);
    EXPECT_EQ(field(mapped[0], "raw_contract"), "ESM4");
    EXPECT_EQ(field(mapped[0], "instrument"), "ES 06-4");
    EXPECT_EQ(field(mapped[0], "raw_action"), "\"Buy\"");
    EXPECT_EQ(field(mapped[0], "side"), "Buy");
    EXPECT_EQ(field(mapped[0], "subsec_millis"), "250");
    auto ignored = events_named(cap, "fill IGNORED: account is not opted in (Settings -> Tradovate)");
    ASSERT_EQ(ignored.size(), 1u);
    EXPECT_EQ(field(ignored[0], "account"), "…-56");
    EXPECT_EQ(events_named(cap, "tradovate: position mapped").size(), 1u);
    auto pos_ignored = events_named(cap, "position IGNORED: account is not opted in");
    ASSERT_EQ(pos_ignored.size(), 1u);
    EXPECT_EQ(field(pos_ignored[0], "account"), "…-56");
    // Nothing of an ignored account reaches the books of holds or references.
    EXPECT_TRUE(s.d.reference_prices.empty());
    EXPECT_TRUE(s.d.tracker.holds().empty());
  }
}

TEST(Fills, ScaleSentinel) {
  const std::string sentinel =
      "SCALE SENTINEL: fill price disagrees with position price by more than 10x — suspect a scaled-price "
      "feed bug";
  struct Case {
    std::string reference;  // netPrice of an earlier position; "null" for none
    std::string price;
    bool fires;
  };
  const std::vector<Case> cases = {
      {"40000.0", "4000.0", true},   {"40000.0", "4000.1", false}, {"400.0", "4000.0", true},
      {"400.0", "3999.9", false},    {"null", "4000.0", false},    {"0", "4000.0", false},
      {"-40000.0", "4000.0", false}, {"40000.0", "0", false},
  };
  for (const auto& c : cases) {
    Session s = known();
    s.position(1, "10:00:00", c.reference);
    Capture cap;
    auto out = s.fill(4123, "10:00:01", c.price);
    ASSERT_EQ(out.size(), 1u) << c.reference << " " << c.price;  // delivered either way
    auto e = events_named(cap, sentinel);
    EXPECT_EQ(e.size(), c.fires ? 1u : 0u) << c.reference << " " << c.price;
    if (c.fires) {
      EXPECT_EQ(e[0].level, Level::Error);
    }
  }
}

TEST(Deferral, UnknownContractsWaitAndReplayInOrder) {
  Session s = known();
  Capture cap;
  EXPECT_TRUE(s.feed(frame({props("fill", fill_json(30, "10:00:05", 99)),
                            props("fill", fill_json(20, "10:00:01", 99)),
                            props("position", position_json(2, "10:00:01", "4000.5", 99)),
                            props("fill", fill_json(10, "10:00:01", 99))}))
                  .empty());
  EXPECT_EQ(s.d.pending_lookups, (std::vector<std::int64_t>{99}));
  EXPECT_EQ(s.d.deferred.size(), 4u);
  EXPECT_EQ(events_named(cap, "tradovate: fill deferred — resolving contract name over REST").size(), 3u);
  EXPECT_EQ(events_named(cap, "tradovate: position deferred — resolving contract name over REST").size(), 1u);

  s.d.pending_lookups.clear();  // the session's outlet took them
  auto out = learn_contract(s.d, 99, "NQU24");
  EXPECT_EQ(summaries(out), (Strings{"F TV:demo:10", "F TV:demo:20", "P 2 NQ 09-24", "F TV:demo:30"}));
  EXPECT_TRUE(s.d.deferred.empty());
  EXPECT_TRUE(s.d.pending_lookups.empty());
}

TEST(Deferral, StillUnknownEventsAreDeferredAgain) {
  Session s = known();
  s.feed(frame({props("fill", fill_json(1, "10:00:00", 98)), props("fill", fill_json(2, "10:00:01", 99))}));
  s.d.pending_lookups.clear();
  auto out = learn_contract(s.d, 99, "NQU24");
  EXPECT_EQ(summaries(out), Strings{"F TV:demo:2"});
  ASSERT_EQ(s.d.deferred.size(), 1u);
  EXPECT_EQ(s.d.pending_lookups, (std::vector<std::int64_t>{98}));
}

TEST(Deferral, TheBufferKeepsTheNewest256) {
  Session s = known();
  Capture cap;
  for (int i = 0; i < 257; ++i)
    s.feed(frame({props("fill", fill_json(i, "10:00:00", 99))}));
  ASSERT_EQ(s.d.deferred.size(), 256u);
  EXPECT_EQ(std::get<TradovateFill>(s.d.deferred.front().value).id, 1);
  auto full =
      events_named(cap,
                   "tradovate: deferred buffer full — contract lookups are failing persistently; dropping "
                   "the oldest deferred event");
  ASSERT_EQ(full.size(), 1u);
  EXPECT_EQ(field(full[0], "dropped"),
            "Fill(TradovateFill { id: 0, contract_id: 99, account_id: Some(11), order_id: None, action: "
            "\"Buy\", qty: "
            "1, price: 5201.25, timestamp: 2024-05-01T10:00:00Z })");
}

TEST(Positions, NetsHoldsAndGenerations) {
  Session s = known();
  const HoldKey key{kAccountName, kEs};
  // The first flat position of a key is posted.
  EXPECT_EQ(summaries(s.position(0, "10:00:00")), Strings{"P 0 ES 06-4"});
  EXPECT_EQ(summaries(s.position(0, "10:00:01")), Strings{});
  EXPECT_EQ(summaries(s.position(2, "10:00:02", "5200.0")), Strings{"P 2 ES 06-4"});
  EXPECT_EQ(s.d.generations.at(key), 1u);
  EXPECT_EQ(s.d.hold_starts.at(key), (HoldStart{at("10:00:02"), true}));
  // 2 -> 3 is the same hold.
  EXPECT_EQ(summaries(s.position(3, "10:00:03", "5201.0")), Strings{"P 3 ES 06-4"});
  EXPECT_EQ(s.d.generations.at(key), 1u);
  // A repeated net posts nothing but still moves the reference and reaches the tracker.
  EXPECT_EQ(summaries(s.position(3, "10:00:04", "5202.0")), Strings{});
  EXPECT_EQ(s.d.reference_prices.at(kEs), 5202.0);
  // 3 -> -1 reverses: a new generation and hold start.
  EXPECT_EQ(summaries(s.position(-1, "10:00:05", "5203.0")), Strings{"P -1 ES 06-4"});
  EXPECT_EQ(s.d.generations.at(key), 2u);
  EXPECT_EQ(s.d.hold_starts.at(key).at, at("10:00:05"));
  // Quotes of 0 and -1 change no hold.
  check_quote_magnitude(s.d, kEs, 0.0, at("10:00:06"));
  check_quote_magnitude(s.d, kEs, -1.0, at("10:00:06"));
  EXPECT_FALSE(s.d.tracker.holds().at(key).high_ts.has_value());
  check_quote_magnitude(s.d, kEs, 5204.0, at("10:00:07"));
  EXPECT_EQ(s.d.tracker.holds().at(key).high, 5204.0);
}

TEST(Positions, RepeatedFlatWithoutPriceKeepsReferencesPositive) {
  Session s = known();
  s.position(2, "10:00:00", "5200.0");
  s.position(2, "10:00:01", "0");
  s.position(2, "10:00:02", "null");
  EXPECT_EQ(s.d.reference_prices.at(kEs), 5200.0);
  EXPECT_EQ(s.d.generations.at(HoldKey{kAccountName, kEs}), 1u);  // first seen open counts as a start
}

TEST(Positions, UnknownAccountIsSkipped) {
  Session s = known();
  Capture cap;
  EXPECT_TRUE(s.feed(frame({props("position", position_json(1, "10:00:00", "1", kEs, 12))})).empty());
  auto w = events_named(cap, "position skipped: unresolved account");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(field(w[0], "error"), "unknown account id 12");
}

TEST(QuoteMagnitude, WarnsAndStillApplies) {
  Session s = known();
  s.position(1, "10:00:00", "5000.0");
  Capture cap;
  check_quote_magnitude(s.d, kEs, 500.0, at("10:00:01"));
  check_quote_magnitude(s.d, kEs, 501.0, at("10:00:02"));
  auto w =
      events_named(cap,
                   "tradovate: market-data quote disagrees in MAGNITUDE with the position average price — "
                   "MFE/MAE for this hold may be corrupt");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(field(w[0], "ratio"), "0.1");
  EXPECT_EQ(s.d.tracker.holds().at(HoldKey{kAccountName, kEs}).high, 501.0);
}

TEST(HeldContracts, HandedOutOnlyWhenChanged) {
  Session s = known();
  EXPECT_EQ(held_contracts_changed(s.d), std::nullopt);
  s.position(1, "10:00:00", "5000.0");
  EXPECT_EQ(held_contracts_changed(s.d), (std::vector<std::int64_t>{kEs}));
  EXPECT_EQ(held_contracts_changed(s.d), std::nullopt);
  s.position(2, "10:00:01", "5000.0");
  EXPECT_EQ(held_contracts_changed(s.d), std::nullopt);
  s.position(0, "10:00:02");
  EXPECT_EQ(held_contracts_changed(s.d), (std::vector<std::int64_t>{}));
}

TEST(PayloadBodies, ExactBytes) {
  Session s = known();
  auto fill = s.fill(4123, "13:45:10.250");
  ASSERT_EQ(fill.size(), 1u);
  EXPECT_EQ(body(fill[0]),
            R"({"account":"DEMO-1234-56","fill_id":"TV:demo:4123","instrument":"ES 06-4","price":5201.25,)"
            R"("side":"buy","size":1,"timestamp":"2024-05-01T13:45:10.250Z"})");
  EXPECT_EQ(queue::build_payload(fill[0])->path, "/v1/fills");

  s.position(1, "13:45:10.250", "5201.25");
  check_quote_magnitude(s.d, kEs, 5210.5, at("13:50:00.5"));
  check_quote_magnitude(s.d, kEs, 5199.0, at("13:55:00"));
  auto flat = s.position(0, "14:00:00");
  ASSERT_EQ(flat.size(), 1u);
  EXPECT_EQ(queue::build_payload(flat[0])->path, "/v1/position");
  EXPECT_EQ(body(flat[0]),
            R"({"account":"DEMO-1234-56","average_price":0.0,"excursion":{"high_price":5210.5,)"
            R"("high_ts":"2024-05-01T13:50:00.500Z","low_price":5199.0,"low_ts":"2024-05-01T13:55:00Z",)"
            R"("partial":true},"instrument":"ES 06-4","net_position":0,"timestamp":"2024-05-01T14:00:00Z"})");
  auto open = s.position(-2, "14:00:01", "5190");
  EXPECT_EQ(body(open.at(0)),
            R"({"account":"DEMO-1234-56","average_price":5190.0,"instrument":"ES 06-4","net_position":-2,)"
            R"("timestamp":"2024-05-01T14:00:01Z"})");

  PositionSnapshot odd{
      "ES 06-4",
      "A",
      1,
      std::numeric_limits<double>::quiet_NaN(),
      at("14:00:00"),
      HoldExcursion{std::numeric_limits<double>::infinity(), at("14:00:00"), 1.0, at("14:00:00"), false}};
  EXPECT_EQ(
      queue::position_json(odd),
      R"({"account":"A","average_price":null,"excursion":{"high_price":null,"high_ts":"2024-05-01T14:00:00Z",)"
      R"("low_price":1.0,"low_ts":"2024-05-01T14:00:00Z","partial":false},"instrument":"ES 06-4",)"
      R"("net_position":1,"timestamp":"2024-05-01T14:00:00Z"})");
}

}  // namespace
}  // namespace tradovate_connector::dispatch
