#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "qz_core/trade.hpp"
#include "velto_time/time.hpp"

namespace qz_core::roundtrip {

// The key of an open position; both texts compare exactly, case and white space included.
struct PositionKey {
  std::string instrument;
  std::string account;

  friend bool operator==(const PositionKey&, const PositionKey&) = default;
};

struct PositionKeyHash {
  std::size_t operator()(const PositionKey& k) const noexcept {
    std::size_t h = std::hash<std::string>{}(k.instrument);
    return h ^ (std::hash<std::string>{}(k.account) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

// One open position. Its net is never 0 while it is in the engine: a position that returns to
// flat is removed at once.
struct PositionState {
  std::string instrument;
  std::string account;
  std::int64_t net = 0;                   // positive long, negative short
  double cash_flow = 0.0;                 // sum of -q * price over every fill applied
  double entry_notional = 0.0;            // sum of |q| * price over the fills that added
  std::uint32_t entry_quantity = 0;       // sum of |q| over the fills that added
  velto_time::Instant entry_ts;           // when the position opened
  std::uint32_t size_peak = 0;            // the largest |net| reached
  Direction direction = Direction::Long;  // fixed when the position opens

  friend bool operator==(const PositionState&, const PositionState&) = default;
};

// Instrument root -> point size.
using RootTable = std::unordered_map<std::string, double>;
using PositionMap = std::unordered_map<PositionKey, PositionState, PositionKeyHash>;

// The fills-to-round-trips state. It takes no lock of its own: its owner keeps it behind one
// mutex and every operation runs under it.
struct RoundTripEngine {
  PositionMap positions;  // iteration order not defined
  RootTable roots;        // never changed after construction
  std::unordered_set<std::string> seen_fill_ids;
};

// "NQ", "ES", "CL", "GC", "RTY", "YM", "MNQ" and "MES", each 1.0.
RootTable default_roots();

// An engine with no open position and no fill seen, over `roots` as given.
RoundTripEngine engine_new(RootTable roots);

// One entry of the open-position listing.
struct OpenPosition {
  std::string instrument;
  std::string account;
  Direction direction = Direction::Long;
  std::uint32_t size = 0;  // |net|, kept to its low 32 bits
  velto_time::Instant entry_ts;

  friend bool operator==(const OpenPosition&, const OpenPosition&) = default;
};

// Every open position, latest entry first; equal entry instants stay in the map's order. The
// caller holds the engine's lock for the call.
std::vector<OpenPosition> open_positions(const RoundTripEngine& engine);

}  // namespace qz_core::roundtrip
