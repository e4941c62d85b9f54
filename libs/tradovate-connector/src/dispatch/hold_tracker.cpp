#include "tradovate_connector/dispatch/hold_tracker.hpp"

#include <algorithm>
#include <cmath>

namespace tradovate_connector::dispatch {

namespace {
int sign_of(std::int64_t v) {
  return (v > 0) - (v < 0);
}
}  // namespace

void HoldTracker::on_net_position(const HoldKey& key, std::int64_t net) {
  auto it = nets_.find(key);
  if (it == nets_.end()) {
    nets_.emplace(key, net);
    // The first position seen is already open: its start was missed.
    if (net != 0) begin_hold(key, true);
    return;
  }
  std::int64_t old = it->second;
  it->second = net;
  if (old == net) return;
  if (old == 0) {
    begin_hold(key, false);
  } else if (net == 0) {
    end_hold(key);
  } else if (sign_of(old) != sign_of(net)) {
    end_hold(key);
    begin_hold(key, false);
  }
}

void HoldTracker::begin_hold(const HoldKey& key, bool partial) {
  excursions_.erase(key);
  HoldEntry& e = holds_[key];
  e = HoldEntry{};
  e.partial = partial;
  e.complete = !partial;
}

void HoldTracker::end_hold(const HoldKey& key) {
  auto it = holds_.find(key);
  if (it == holds_.end()) return;
  HoldEntry e = it->second;
  holds_.erase(it);
  if (!e.high_ts) return;
  excursions_[key] = HoldExcursion{e.high, *e.high_ts, e.low, e.low_ts, e.partial};
}

std::optional<HoldExcursion> HoldTracker::take_excursion(const HoldKey& key) {
  auto it = excursions_.find(key);
  if (it == excursions_.end()) return std::nullopt;
  HoldExcursion x = it->second;
  excursions_.erase(it);
  return x;
}

std::optional<bool> HoldTracker::hold_complete(const HoldKey& key) const {
  auto it = holds_.find(key);
  if (it == holds_.end()) return std::nullopt;
  return it->second.complete;
}

std::vector<std::int64_t> HoldTracker::held_contracts() const {
  std::vector<std::int64_t> ids;
  ids.reserve(holds_.size());
  for (const auto& [key, entry] : holds_)
    ids.push_back(key.contract_id);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

void HoldTracker::apply_quote(std::int64_t contract_id, double price, const Instant& at) {
  if (!std::isfinite(price) || price <= 0.0) return;
  for (auto& [key, e] : holds_) {
    if (key.contract_id != contract_id) continue;
    if (!e.high_ts) {
      e.high = e.low = price;
      e.high_ts = at;
      e.low_ts = at;
      continue;
    }
    if (price > e.high) {
      e.high = price;
      e.high_ts = at;
    }
    if (price < e.low) {
      e.low = price;
      e.low_ts = at;
    }
  }
}

void HoldTracker::mark_open_holds_partial() {
  for (auto& [key, e] : holds_)
    e.partial = true;
}

}  // namespace tradovate_connector::dispatch
