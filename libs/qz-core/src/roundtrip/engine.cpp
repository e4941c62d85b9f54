#include "qz_core/roundtrip/engine.hpp"
#include "qz_core/api/account_mask.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

#include "qz_core/label.hpp"
#include "roundtrip/internal.hpp"
#include "velto_base/uuid.hpp"
#include "velto_log/log.hpp"
#include "velto_unicode/unicode.hpp"

namespace qz_core::roundtrip {

namespace {

constexpr const char* kTarget = "qz_core::roundtrip";
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// |v| without overflow at INT64_MIN.
std::uint64_t magnitude(std::int64_t v) {
  return v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
}

std::uint32_t saturate_u32(std::uint64_t v) {
  return v > kU32Max ? kU32Max : static_cast<std::uint32_t>(v);
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// The closing fill's time, or the entry time when the fill is stamped before it.
velto_time::Instant exit_time(const PositionState& p, const Fill& fill, std::string_view fill_id) {
  if (!(fill.timestamp < p.entry_ts)) return fill.timestamp;
  VLOG_FIELDS(velto_log::Level::Warn, kTarget,
              VLOG_FIELD_LIST(velto_log::field("instrument", velto_log::escape_control(p.instrument)),
                              velto_log::field("fill_id", velto_log::escape_control(fill_id)),
                              velto_log::field("fill_ts", velto_time::to_rfc3339(fill.timestamp)),
                              velto_log::field("entry_ts", velto_time::to_rfc3339(p.entry_ts))),
              "closing fill timestamp precedes entry; clamping exit_ts to entry_ts");
  return p.entry_ts;
}

Trade close_trade(const RoundTripEngine& engine, const PositionState& p, velto_time::Instant exit_ts) {
  Trade t;
  t.id = velto_base::uuid_v4();
  t.kind = TradeKind::Trade;
  t.instrument = p.instrument;
  t.account = p.account;
  t.direction = p.direction;
  t.entry_ts = p.entry_ts;
  t.exit_ts = exit_ts;
  t.size_peak = p.size_peak;
  t.entry_avg_price = p.entry_quantity == 0 ? 0.0 : p.entry_notional / static_cast<double>(p.entry_quantity);
  PointSize ps = point_size(engine.roots, p.instrument);
  t.pnl_points = p.cash_flow / ps.size;
  t.pnl_estimated = ps.estimated;
  return t;
}

// Both entry points below, with or without building the trades that close: the start-up replay
// discards them, and a fresh id per closed trade is the dearest part of a fill.
// True when the position reached flat; `trade` (when given) gets the closed round trip.
// `fill_id` names the fill in the log (the fill's own may have moved into the seen set).
// `it` is the fill's position, `created` when it has just been made for this fill.
bool apply_quantity_at(RoundTripEngine& engine, PositionMap::iterator it, bool created, const Fill& fill,
                       std::string_view fill_id, std::int64_t q, std::optional<Trade>* trade) {
  PositionState& p = it->second;
  if (created) {
    p.instrument = fill.instrument;
    p.account = fill.account;
    p.entry_ts = fill.timestamp;
    p.direction = q > 0 ? Direction::Long : Direction::Short;
  }

  const std::uint64_t size = magnitude(q);
  if (p.net == 0 || (q > 0) == (p.net > 0)) {
    p.entry_quantity = saturate_u32(std::uint64_t{p.entry_quantity} + std::min<std::uint64_t>(size, kU32Max));
    p.entry_notional += static_cast<double>(size) * fill.price;
  }
  p.net = saturating_add(p.net, q);
  p.size_peak = std::max(p.size_peak, saturate_u32(magnitude(p.net)));
  p.cash_flow -= static_cast<double>(q) * fill.price;

  if (p.net != 0) return false;
  const velto_time::Instant exit_ts = exit_time(p, fill, fill_id);
  if (trade) *trade = close_trade(engine, p, exit_ts);
  engine.positions.erase(it);
  return true;
}

bool apply_quantity_as(RoundTripEngine& engine, const PositionKey& key, const Fill& fill,
                       std::string_view fill_id, std::int64_t q, std::optional<Trade>* trade) {
  auto [it, created] = engine.positions.try_emplace(key);
  return apply_quantity_at(engine, it, created, fill, fill_id, q, trade);
}

// Ignored before the id is remembered, so the same id with sound values still counts later.
bool ignored(const Fill& fill) {
  return fill.size == 0 || !std::isfinite(fill.price);
}

// The number of trades closed (0 or 1) by a fill whose id has just been remembered; `out` gets
// them when given.
std::size_t apply_new_fill(RoundTripEngine& engine, const Fill& fill, std::string_view fill_id,
                           std::vector<Trade>* out) {
  const std::int64_t q = fill.side == Side::Buy ? std::int64_t{fill.size} : -std::int64_t{fill.size};
  // The key's texts are copied into storage kept from fill to fill, so looking a position up
  // allocates nothing.
  thread_local PositionKey key;
  key.instrument.assign(fill.instrument);
  key.account.assign(fill.account);

  // One lookup for the fill (a flip makes its next position afresh).
  auto [it, created] = engine.positions.try_emplace(key);
  if (!created) {
    const std::int64_t n = it->second.net;
    const std::int64_t after = saturating_add(n, q);
    if ((n > 0 && after < 0) || (n < 0 && after > 0)) {
      // A flip: |n| < 2^32 here, so -n cannot overflow.
      Fill closing = fill;
      closing.size = saturate_u32(magnitude(n));
      closing.side = n > 0 ? Side::Sell : Side::Buy;
      std::optional<Trade> closed;
      apply_quantity_at(engine, it, false, closing, fill_id, -n, out ? &closed : nullptr);

      Fill opening = fill;
      opening.size = saturate_u32(magnitude(after));
      opening.side = after < 0 ? Side::Sell : Side::Buy;
      apply_quantity_as(engine, key, opening, fill_id, after, nullptr);

      if (out && closed) out->push_back(std::move(*closed));
      return 1;
    }
  }

  std::optional<Trade> t;
  const bool closed = apply_quantity_at(engine, it, created, fill, fill_id, q, out ? &t : nullptr);
  if (out && t) out->push_back(std::move(*t));
  return closed ? 1 : 0;
}

std::size_t apply_fill_as(RoundTripEngine& engine, const Fill& fill, std::vector<Trade>* out) {
  if (ignored(fill)) return 0;
  if (!engine.seen_fill_ids.insert(fill.fill_id)) return 0;
  return apply_new_fill(engine, fill, fill.fill_id, out);
}

}  // namespace

RootTable default_roots() {
  RootTable roots;
  for (const char* root : {"NQ", "ES", "CL", "GC", "RTY", "YM", "MNQ", "MES"})
    roots.emplace(root, 1.0);
  return roots;
}

RoundTripEngine engine_new(RootTable roots) {
  RoundTripEngine engine;
  engine.roots = std::move(roots);
  return engine;
}

std::vector<OpenPosition> open_positions(const RoundTripEngine& engine) {
  std::vector<OpenPosition> list;
  list.reserve(engine.positions.size());
  for (const auto& [key, pos] : engine.positions) {
    // A size beyond the field's range reads as its largest value, never as its low bits.
    list.push_back(OpenPosition{pos.instrument, pos.account, pos.direction, saturate_u32(magnitude(pos.net)),
                                pos.entry_ts});
  }
  std::stable_sort(list.begin(), list.end(),
                   [](const OpenPosition& a, const OpenPosition& b) { return a.entry_ts > b.entry_ts; });
  return list;
}

std::vector<Trade> apply_fill(RoundTripEngine& engine, const Fill& fill) {
  std::vector<Trade> out;
  apply_fill_as(engine, fill, &out);
  return out;
}

FillUndo undo_point(const RoundTripEngine& engine, const Fill& fill) {
  FillUndo undo{PositionKey{fill.instrument, fill.account}, std::nullopt, fill.fill_id,
                engine.seen_fill_ids.contains(fill.fill_id)};
  if (auto it = engine.positions.find(undo.key); it != engine.positions.end()) undo.before = it->second;
  return undo;
}

void undo_fill(RoundTripEngine& engine, FillUndo undo) {
  if (undo.before)
    engine.positions.insert_or_assign(std::move(undo.key), std::move(*undo.before));
  else
    engine.positions.erase(undo.key);
  if (!undo.seen_before) engine.seen_fill_ids.erase(undo.fill_id);
}

velto_base::Result<std::vector<Trade>> apply_fill_stored(RoundTripEngine& engine, const Fill& fill,
                                                         const StoreFill& store) {
  FillUndo undo = undo_point(engine, fill);
  std::vector<Trade> closed;
  velto_base::Status stored;
  // A fill that throws on its way in leaves the engine as a refused one does.
  try {
    closed = apply_fill(engine, fill);
    stored = store(fill, closed);
  } catch (...) {
    undo_fill(engine, std::move(undo));
    throw;
  }
  if (!stored) {
    undo_fill(engine, std::move(undo));
    return std::unexpected(std::move(stored.error()));
  }
  return closed;
}

std::optional<Trade> apply_quantity(RoundTripEngine& engine, const PositionKey& key, const Fill& fill,
                                    std::int64_t q) {
  std::optional<Trade> t;
  apply_quantity_as(engine, key, fill, fill.fill_id, q, &t);
  return t;
}

namespace detail {
void replay_run(RoundTripEngine& engine, std::span<const Fill> fills) {
  // The ids go in first, all of the run, so that the seen set's lookups overlap; it holds nothing
  // the positions depend on, so applying the fills after it changes nothing.
  std::vector<std::string_view> ids;
  std::vector<const Fill*> taken;
  ids.reserve(fills.size());
  taken.reserve(fills.size());
  for (const Fill& fill : fills) {
    if (ignored(fill)) continue;
    ids.push_back(fill.fill_id);
    taken.push_back(&fill);
  }
  std::unique_ptr<bool[]> added(new bool[ids.size()]);
  engine.seen_fill_ids.insert_run(ids, std::span<bool>(added.get(), ids.size()));
  for (std::size_t i = 0; i < taken.size(); ++i)
    if (added[i]) apply_new_fill(engine, *taken[i], taken[i]->fill_id, nullptr);
}
}  // namespace detail

bool reconcile_position(RoundTripEngine& engine, std::string_view instrument, std::string_view account,
                        std::int64_t net, double avg_price, const velto_time::Instant& ts) {
  PositionKey key{std::string(instrument), std::string(account)};
  auto it = engine.positions.find(key);
  const std::int64_t current = it == engine.positions.end() ? 0 : it->second.net;
  if (net == current) return false;

  if (net == 0) {
    engine.positions.erase(it);
    VLOG_FIELDS(velto_log::Level::Warn, kTarget,
                VLOG_FIELD_LIST(velto_log::field("instrument", velto_log::escape_control(instrument)),
                                velto_log::field("account", api::mask_account(account)),
                                velto_log::field("was_net", current)),
                "reconcile: cleared phantom open position (broker flat)");
    return true;
  }

  PositionState p;
  p.instrument = std::string(instrument);
  p.account = std::string(account);
  p.net = net;
  p.direction = net > 0 ? Direction::Long : Direction::Short;
  const bool same_sign = current != 0 && (current > 0) == (net > 0);
  p.entry_ts = same_sign ? it->second.entry_ts : ts;
  const std::uint64_t size = magnitude(net);
  p.entry_quantity = saturate_u32(size);
  p.size_peak = saturate_u32(size);
  p.entry_notional = static_cast<double>(size) * avg_price;
  p.cash_flow = -static_cast<double>(net) * avg_price;
  if (it == engine.positions.end()) {
    engine.positions.emplace(std::move(key), std::move(p));
  } else {
    it->second = std::move(p);
  }
  VLOG_FIELDS(velto_log::Level::Warn, kTarget,
              VLOG_FIELD_LIST(velto_log::field("instrument", velto_log::escape_control(instrument)),
                              velto_log::field("account", api::mask_account(account)),
                              velto_log::field("from_net", current), velto_log::field("to_net", net)),
              "reconcile: snapped open position to broker truth");
  return true;
}

PointSize point_size(const RootTable& roots, std::string_view instrument) {
  std::string_view root = label::instrument_word(instrument);
  if (auto it = roots.find(std::string(root)); it != roots.end()) {
    if (std::isfinite(it->second) && it->second > 0.0) return PointSize{false, it->second};
  }
  return PointSize{true, 1.0};
}

}  // namespace qz_core::roundtrip
