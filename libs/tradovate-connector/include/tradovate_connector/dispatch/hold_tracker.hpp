#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "tradovate_connector/types.hpp"

namespace tradovate_connector::dispatch {

// One open hold.
struct HoldEntry {
  double high = 0.0;  // meaningful once a quote has been applied
  double low = 0.0;
  std::optional<Instant> high_ts;  // none until the first quote
  Instant low_ts;
  bool partial = false;   // the extremes may miss prices of the hold
  bool complete = false;  // the hold's start was seen
  friend bool operator==(const HoldEntry&, const HoldEntry&) = default;
};

// Which holds are open, fed by the stream of net positions, and the extremes of each ended hold
// until the position mapping takes them.
class HoldTracker {
 public:
  // Feeds a net position of the key, starting and ending holds; unchanged nets included.
  void on_net_position(const HoldKey& key, std::int64_t net);
  // Starts or restarts the key's hold; a stored excursion of the key is discarded.
  void begin_hold(const HoldKey& key, bool partial);
  // Ends the key's hold and stores its extremes when a quote was seen.
  void end_hold(const HoldKey& key);
  // Removes and returns the extremes of the key's last ended hold.
  std::optional<HoldExcursion> take_excursion(const HoldKey& key);
  // The complete flag of the key's open hold; none when it has none.
  std::optional<bool> hold_complete(const HoldKey& key) const;
  // The distinct contract ids of the open holds, ascending.
  std::vector<std::int64_t> held_contracts() const;

  // A positive, finite trade price of a contract widens the extremes of its open holds; any
  // other price changes nothing.
  void apply_quote(std::int64_t contract_id, double price, const Instant& at);
  // Market data had a gap or went away: every open hold may miss prices. Complete is kept.
  void mark_open_holds_partial();

  const std::unordered_map<HoldKey, HoldEntry, HoldKeyHash>& holds() const { return holds_; }

 private:
  std::unordered_map<HoldKey, HoldEntry, HoldKeyHash> holds_;
  std::unordered_map<HoldKey, HoldExcursion, HoldKeyHash> excursions_;
  std::unordered_map<HoldKey, std::int64_t, HoldKeyHash> nets_;
};

}  // namespace tradovate_connector::dispatch
