#pragma once

// The dispatch state of one trading session and the operations that turn the platform's entity
// events, snapshot, quotes and contract names into payloads for the local ingest API. No input or
// output of its own: work for the session's outlets waits in the Dispatcher (contract ids to look
// up, market-data commands, the held-contract set). Logs go to "tradovate_connector::dispatch".

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "tradovate_connector/dispatch/hold_tracker.hpp"
#include "tradovate_connector/dispatch/resolve.hpp"
#include "tradovate_connector/types.hpp"

namespace tradovate_connector::dispatch {

inline constexpr std::size_t kMaxDeferred = 256;
// Holds longer than this get no backfill.
inline constexpr std::chrono::seconds kMaxBackfillHold{4 * 3600};

// An event held back until its contract's name is known.
struct DeferredEvent {
  std::variant<TradovateFill, TradovatePosition> value;
  bool is_fill() const { return value.index() == 0; }
  const Instant& time() const;
  // "Fill(TradovateFill { ... })" or "Position(TradovatePosition { ... })".
  std::string debug_form() const;
  friend bool operator==(const DeferredEvent&, const DeferredEvent&) = default;
};

struct HoldStart {
  Instant at;
  bool complete = false;  // the tracker saw the hold begin from flat
  friend bool operator==(const HoldStart&, const HoldStart&) = default;
};

// A backfill asked for and not yet answered.
struct PendingBackfill {
  PositionSnapshot snapshot;  // the flat snapshot as it was posted
  std::int64_t contract_id = 0;
  std::uint64_t generation = 0;
  bool complete = false;
  friend bool operator==(const PendingBackfill&, const PendingBackfill&) = default;
};

struct Dispatcher {
  // Dispatcher::new: every map and list empty.
  Dispatcher(Environment env, std::vector<std::string> allow);

  Environment environment;
  std::vector<std::string> allowlist;  // compared byte for byte
  Books books;
  std::deque<DeferredEvent> deferred;         // oldest first, at most kMaxDeferred
  std::vector<std::int64_t> pending_lookups;  // no duplicates; the session's outlet empties it
  std::unordered_map<std::int64_t, double> reference_prices;             // only values > 0
  std::map<std::pair<std::string, std::string>, std::int64_t> last_net;  // (account, instrument)
  HoldTracker tracker;
  std::unordered_map<HoldKey, HoldStart, HoldKeyHash> hold_starts;
  std::unordered_map<HoldKey, std::uint64_t, HoldKeyHash> generations;
  std::unordered_map<std::uint64_t, PendingBackfill> pending_backfills;
  std::vector<MdCommand> md_outbox;  // the session's outlet empties it
  std::vector<std::int64_t> sent_held_contracts;
};

// One message of a data frame other than the snapshot's: a "props" event of a fill, order or
// position entity. Payloads: none or one.
std::vector<Payload> parse_entity_event(Dispatcher& d, const SocketMessage& message);
std::vector<Payload> map_fill(Dispatcher& d, const TradovateFill& fill);
std::vector<Payload> map_position(Dispatcher& d, const TradovatePosition& position);
void defer_event(Dispatcher& d, std::int64_t contract_id, DeferredEvent event);
// A contract name that a REST lookup returned: the deferred events, earliest first.
std::vector<Payload> learn_contract(Dispatcher& d, std::int64_t contract_id, std::string name);
// A trade price of the market-data task.
void check_quote_magnitude(Dispatcher& d, std::int64_t contract_id, double price, const Instant& at);
// The held-contract set when it differs from the one returned last.
std::optional<std::vector<std::int64_t>> held_contracts_changed(Dispatcher& d);

// The messages of a frame that answers user/syncrequest: the books first, then the fills sorted by
// time and fill id. Entity events in the frame are not dispatched. May be called for every frame
// of a split answer; the books are kept between calls.
std::vector<Payload> absorb_snapshot(Dispatcher& d, const std::vector<SocketMessage>& messages);

// The answer to a backfill request: the corrected flat snapshot to post again, or none.
std::optional<PositionSnapshot> check_backfill_answer(Dispatcher& d, std::uint64_t request_id,
                                                      std::int64_t contract_id, std::string_view account,
                                                      const std::optional<HoldExcursion>& excursion);

// The process-wide backfill request counter: each call answers a new id (0, 1, 2, ...).
std::uint64_t next_backfill_request_id();

}  // namespace tradovate_connector::dispatch
