#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qz_core/roundtrip/fill_id_set.hpp"
#include "qz_core/trade.hpp"
#include "velto_base/error.hpp"
#include "velto_time/time.hpp"

namespace qz_core::store {
class Store;
}

namespace qz_core::roundtrip {

// The key of an open position; both texts compare exactly, case and white space included.
struct PositionKey {
  std::string instrument;
  std::string account;

  friend bool operator==(const PositionKey&, const PositionKey&) = default;
};

struct PositionKeyHash {
  std::size_t operator()(const PositionKey& k) const noexcept {
    const std::uint64_t h = short_text_hash(k.instrument);
    std::uint64_t mixed = (h ^ (short_text_hash(k.account) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2))) *
                          0xff51afd7ed558ccdULL;
    return static_cast<std::size_t>(mixed ^ (mixed >> 32));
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
  FillIdSet seen_fill_ids;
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

// ---- Fills into round trips --------------------------------------------------------------
//
// Every operation below runs while the caller holds the engine's lock, for that one call; the
// caller stores the trades it gets back, and starts their clip jobs, after releasing the lock.

// Applies one fill: the trades it closed, in order (none or one). A fill of size 0 or with a
// price that is not finite is ignored and its id is not remembered; a fill whose id was seen
// before is ignored whatever its other values. A fill that takes the position across zero closes
// the round trip at |net| contracts and opens the next one with the remainder, at the fill's
// price and time.
std::vector<Trade> apply_fill(RoundTripEngine& engine, const Fill& fill);

// What applying one fill may change in the engine (its position and its seen id), kept so that
// the engine can be put back as it was before the fill.
struct FillUndo {
  PositionKey key;
  std::optional<PositionState> before;
  std::string fill_id;
  bool seen_before = false;
};

// Taken just before the fill is applied.
FillUndo undo_point(const RoundTripEngine& engine, const Fill& fill);
// Puts back what the fill changed. Several fills are undone in the reverse of their order.
void undo_fill(RoundTripEngine& engine, FillUndo undo);

// Writes the fill and the trades it closed to the journal; see apply_fill_stored.
using StoreFill = std::function<velto_base::Status(const Fill& fill, std::span<const Trade> closed)>;

// apply_fill, then `store` of the fill with the trades it closed, both under the engine's lock
// that the caller holds. When storing fails the engine is put back as it was before the fill (the
// position and the seen id), so that the sender's retry is applied afresh, and the error is
// returned.
velto_base::Result<std::vector<Trade>> apply_fill_stored(RoundTripEngine& engine, const Fill& fill,
                                                         const StoreFill& store);

// Adds the signed quantity `q` at the fill's price and time to the position of `key`, creating
// it when there is none; the trade when the position reaches flat. Sums that leave their widths
// saturate (net at the int64 range, entry_quantity and size_peak at 4294967295).
std::optional<Trade> apply_quantity(RoundTripEngine& engine, const PositionKey& key, const Fill& fill,
                                    std::int64_t q);

// Makes the open position agree with the broker's snapshot; never produces a trade. True when the
// open position was altered (removed, snapped or created).
bool reconcile_position(RoundTripEngine& engine, std::string_view instrument, std::string_view account,
                        std::int64_t net, double avg_price, const velto_time::Instant& ts);

struct PointSize {
  bool estimated = true;  // the instrument's root has no usable point size in the table
  double size = 1.0;

  friend bool operator==(const PointSize&, const PointSize&) = default;
};

// The point size of the instrument's root (its first white-space-separated word): the table's
// value when it is finite and above 0, else estimated with 1.0.
PointSize point_size(const RootTable& roots, std::string_view instrument);

// ---- Start-up ---------------------------------------------------------------------------

struct RehydrateSummary {
  std::size_t fills = 0;      // fills read and replayed
  std::size_t snapshots = 0;  // snapshots that altered a position
  std::size_t stale = 0;      // snapshots skipped as older than their newest fill

  friend bool operator==(const RehydrateSummary&, const RehydrateSummary&) = default;
};

// Rebuilds the engine from the journal before anything else can reach it: every stored fill in
// replay order (time, then fill id) through apply_fill, then every stored position snapshot that
// is not older than the newest fill of its account and instrument through reconcile_position.
// Failures to read are logged and the rebuild goes on with what it has.
RehydrateSummary rehydrate(RoundTripEngine& engine, store::Store& store);

// A new engine over default_roots(), rehydrated from the journal: what the core handle keeps.
RoundTripEngine rehydrated_engine(store::Store& store);

}  // namespace qz_core::roundtrip
