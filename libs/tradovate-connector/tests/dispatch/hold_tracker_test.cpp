#include "tradovate_connector/dispatch/hold_tracker.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <variant>
#include <vector>

namespace tradovate_connector::dispatch {
namespace {

const HoldKey kA{"A", 7};

Instant t(std::int64_t secs) {
  return Instant{1714570000 + secs, 0};
}

// One step of a scenario on key kA (or the key given).
struct Net {
  std::int64_t net;
  HoldKey key = kA;
};
struct Quote {
  double price;
  std::int64_t secs;
  std::int64_t contract = 7;
};
struct Gap {};
// Checks the complete flag of the open hold (none: no open hold).
struct ExpectComplete {
  std::optional<bool> want;
};
// Takes the stored excursion and checks it (none: nothing stored).
struct Take {
  std::optional<HoldExcursion> want;
};
using Step = std::variant<Net, Quote, Gap, ExpectComplete, Take>;

HoldExcursion x(double high, std::int64_t high_s, double low, std::int64_t low_s, bool partial) {
  return HoldExcursion{high, t(high_s), low, t(low_s), partial};
}

TEST(HoldTracker, Scenarios) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"first seen open is partial and incomplete",
       {Net{2}, ExpectComplete{false}, Quote{10, 1}, Quote{12, 2}, Quote{9, 3}, Net{0},
        Take{x(12, 2, 9, 3, true)}}},
      {"from flat, a gap marks partial but keeps complete",
       {Net{0}, Net{2}, Gap{}, ExpectComplete{true}, Quote{10, 1}, Net{0}, Take{x(10, 1, 10, 1, true)}}},
      {"from flat starts complete",
       {Net{0}, Net{2}, ExpectComplete{true}, Quote{5, 1}, Net{0}, Take{x(5, 1, 5, 1, false)}}},
      {"growing and shrinking is one hold",
       {Net{0}, Net{2}, Quote{10, 1}, Net{3}, Quote{11, 2}, Net{1}, Quote{9, 3}, ExpectComplete{true}, Net{0},
        Take{x(11, 2, 9, 3, false)}}},
      {"taken once",
       {Net{0}, Net{2}, Quote{10, 1}, Net{0}, Take{x(10, 1, 10, 1, false)}, Take{std::nullopt}}},
      {"no quote leaves nothing", {Net{0}, Net{2}, Net{0}, Take{std::nullopt}}},
      {"reversal discards the closed leg's extremes",
       {Net{0}, Net{2}, Quote{10, 1}, Net{-1}, ExpectComplete{true}, Take{std::nullopt}, Quote{8, 2}, Net{0},
        Take{x(8, 2, 8, 2, false)}}},
      {"same net twice changes nothing",
       {Net{0}, Net{2}, Quote{10, 1}, Net{2}, Quote{11, 2}, Net{0}, Take{x(11, 2, 10, 1, false)}}},
      {"first seen flat: no hold, later flat changes nothing",
       {Net{0}, ExpectComplete{std::nullopt}, Net{0}, ExpectComplete{std::nullopt}, Take{std::nullopt}}},
      {"equal prices keep the first instants",
       {Net{0}, Net{1}, Quote{10, 1}, Quote{10, 2}, Quote{11, 3}, Quote{11, 4}, Net{0},
        Take{x(11, 3, 10, 1, false)}}},
      {"bad prices change nothing",
       {Net{0}, Net{1}, Quote{0, 1}, Quote{-1, 2}, Quote{nan, 3}, Quote{inf, 4}, Net{0}, Take{std::nullopt}}},
      {"quotes of other contracts do not count",
       {Net{0}, Net{1}, Quote{10, 1, 8}, Net{0}, Take{std::nullopt}}},
      {"a new hold discards an untaken excursion",
       {Net{0}, Net{1}, Quote{10, 1}, Net{0}, Net{1}, Net{0}, Take{std::nullopt}}},
      {"ending without a hold is harmless", {Net{0}, Net{0}, Take{std::nullopt}}},
      {"accounts are separate holds",
       {Net{0}, Net{1}, Net{0, {"B", 7}}, Net{1, {"B", 7}}, Quote{10, 1}, Net{0},
        Take{x(10, 1, 10, 1, false)}}},
  };
  for (const auto& c : cases) {
    HoldTracker tracker;
    int i = 0;
    for (const auto& step : c.steps) {
      SCOPED_TRACE(c.name + ", step " + std::to_string(i++));
      if (auto* n = std::get_if<Net>(&step)) tracker.on_net_position(n->key, n->net);
      if (auto* q = std::get_if<Quote>(&step)) tracker.apply_quote(q->contract, q->price, t(q->secs));
      if (std::holds_alternative<Gap>(step)) tracker.mark_open_holds_partial();
      if (auto* e = std::get_if<ExpectComplete>(&step)) {
        EXPECT_EQ(tracker.hold_complete(kA), e->want);
      }
      if (auto* k = std::get_if<Take>(&step)) {
        EXPECT_EQ(tracker.take_excursion(kA), k->want);
      }
    }
  }
}

TEST(HoldTracker, HeldContractsAscendingAndDistinct) {
  HoldTracker tracker;
  tracker.on_net_position({"A", 7}, 1);
  tracker.on_net_position({"A", 3}, -2);
  tracker.on_net_position({"B", 7}, 4);
  EXPECT_EQ(tracker.held_contracts(), (std::vector<std::int64_t>{3, 7}));
  tracker.on_net_position({"A", 7}, 0);
  EXPECT_EQ(tracker.held_contracts(), (std::vector<std::int64_t>{3, 7}));
  tracker.on_net_position({"B", 7}, 0);
  EXPECT_EQ(tracker.held_contracts(), (std::vector<std::int64_t>{3}));
}

TEST(HoldTracker, ReversalKeepsTheNewHoldComplete) {
  HoldTracker tracker;
  tracker.on_net_position(kA, 2);  // first seen: partial
  tracker.on_net_position(kA, -1);
  const HoldEntry& e = tracker.holds().at(kA);
  EXPECT_FALSE(e.partial);
  EXPECT_TRUE(e.complete);
  EXPECT_FALSE(e.high_ts.has_value());
}

}  // namespace
}  // namespace tradovate_connector::dispatch
