#include "tradovate_connector/dispatch/dispatcher.hpp"

#include <algorithm>
#include <cmath>

#include "dispatch/backfill.hpp"
#include "dispatch/log_fields.hpp"
#include "tradovate_connector/records/records.hpp"
#include "velto_log/log.hpp"

namespace tradovate_connector::dispatch {

using detail::kTarget;
using velto_log::field;
using velto_log::Level;

const Instant& DeferredEvent::time() const {
  return is_fill() ? std::get<TradovateFill>(value).timestamp : std::get<TradovatePosition>(value).timestamp;
}

std::string DeferredEvent::debug_form() const {
  if (is_fill()) return "Fill(" + records::debug_form(std::get<TradovateFill>(value)) + ")";
  return "Position(" + records::debug_form(std::get<TradovatePosition>(value)) + ")";
}

Dispatcher::Dispatcher(Environment env, std::vector<std::string> allow)
    : environment(env), allowlist(std::move(allow)) {}

namespace {

bool allowed(const Dispatcher& d, const std::string& account) {
  return std::find(d.allowlist.begin(), d.allowlist.end(), account) != d.allowlist.end();
}

// The reference of a contract when a magnitude check can use it.
std::optional<double> usable_reference(const Dispatcher& d, std::int64_t contract_id) {
  auto it = d.reference_prices.find(contract_id);
  if (it == d.reference_prices.end() || it->second == 0.0 || !std::isfinite(it->second)) return std::nullopt;
  return it->second;
}

bool far_off(double ratio) {
  return ratio <= 0.1 || ratio >= 10.0;  // false for NaN
}

int sign(std::int64_t v) {
  return (v > 0) - (v < 0);
}

}  // namespace

std::vector<Payload> parse_entity_event(Dispatcher& d, const SocketMessage& message) {
  if (message.e != "props" || !message.d) return {};
  const velto_json::Value& data = *message.d;
  const velto_json::Value* type = data.find("entityType");
  std::string_view entity_type =
      type != nullptr && type->is_string() ? std::string_view(type->as_string()) : "";
  const velto_json::Value* entity = data.find("entity");
  if (entity == nullptr) return {};
  if (entity_type == "fill") {
    auto fill = records::read_fill(*entity);
    if (!fill) {
      VLOG_FIELDS(Level::Error, kTarget,
                  VLOG_FIELD_LIST(field("error", detail::outside_text(fill.error().message())),
                                  field("keys", detail::keys_field(*entity))),
                  "tradovate: FILL DID NOT DESERIALIZE — a trade will be missing");
      return {};
    }
    return map_fill(d, *fill);
  }
  if (entity_type == "order") {
    if (auto order = records::read_order(*entity)) d.books.orders[order->id] = order->account_id;
    return {};
  }
  if (entity_type == "position") {
    auto position = records::read_position(*entity);
    if (!position) {
      VLOG_FIELDS(Level::Error, kTarget,
                  VLOG_FIELD_LIST(field("error", detail::outside_text(position.error().message())),
                                  field("keys", detail::keys_field(*entity))),
                  "tradovate: POSITION DID NOT DESERIALIZE");
      return {};
    }
    return map_position(d, *position);
  }
  return {};
}

std::vector<Payload> map_fill(Dispatcher& d, const TradovateFill& fill) {
  auto resolved = resolve_fill(d.books, fill, d.environment);
  if (!resolved) {
    if (resolved.error().kind == ResolveError::Kind::UnknownContract) {
      VLOG_FIELDS(Level::Info, kTarget,
                  VLOG_FIELD_LIST(field("fill_id", fill.id), field("contract_id", fill.contract_id)),
                  "tradovate: fill deferred — resolving contract name over REST");
      defer_event(d, fill.contract_id, DeferredEvent{fill});
      return {};
    }
    VLOG_FIELDS(
        Level::Warn, kTarget,
        VLOG_FIELD_LIST(field("fill_id", fill.id), field("contract_id", fill.contract_id),
                        field("account_id", detail::optional_id(fill.account_id)),
                        field("order_id", detail::optional_id(fill.order_id)),
                        field("error", detail::outside_text(resolved.error().text())),
                        field("known_accounts", d.books.accounts.size()),
                        field("known_orders", d.books.orders.size())),
        "fill skipped: unresolved account (expected before the first snapshot; a persistent one means the "
        "snapshot is incomplete)");
    return {};
  }
  const Fill& out = *resolved;
  auto raw = d.books.contracts.find(fill.contract_id);
  VLOG_FIELDS(Level::Info, kTarget,
              VLOG_FIELD_LIST(
                  field("fill_id", fill.id),
                  field("raw_contract", raw == d.books.contracts.end() ? std::string("?")
                                                                       : detail::outside_text(raw->second)),
                  field("instrument", detail::outside_text(out.instrument)),
                  field("raw_action", records::debug_string(fill.action)),
                  field("side", records::side_debug_name(out.side)), field("qty", fill.qty),
                  field("price", records::debug_real(fill.price)),
                  field("timestamp", records::format_instant(fill.timestamp)),
                  field("subsec_millis", fill.timestamp.nanos / 1'000'000)),
              "tradovate: fill mapped");
  if (!allowed(d, out.account)) {
    VLOG_FIELDS(
        Level::Info, kTarget,
        VLOG_FIELD_LIST(field("fill_id", fill.id), field("account", records::mask_account(out.account)),
                        field("allowlist", detail::masked_list(d.allowlist))),
        "fill IGNORED: account is not opted in (Settings -> Tradovate)");
    return {};
  }
  if (auto reference = usable_reference(d, fill.contract_id); reference && fill.price != 0.0) {
    double ratio = fill.price / *reference;
    if (far_off(ratio)) {
      VLOG_FIELDS(
          Level::Error, kTarget,
          VLOG_FIELD_LIST(field("contract_id", fill.contract_id), field("ratio", records::debug_real(ratio)),
                          field("fill_price", records::debug_real(fill.price)),
                          field("reference", records::debug_real(*reference))),
          "SCALE SENTINEL: fill price disagrees with position price by more than 10x — suspect a "
          "scaled-price feed bug");
    }
  }
  return {Payload{out}};
}

std::vector<Payload> map_position(Dispatcher& d, const TradovatePosition& position) {
  auto names = resolve_names(d.books, position.contract_id, position.account_id);
  if (!names) {
    if (names.error().kind == ResolveError::Kind::UnknownContract) {
      VLOG_FIELDS(Level::Info, kTarget,
                  VLOG_FIELD_LIST(field("contract_id", position.contract_id),
                                  field("account_id", position.account_id)),
                  "tradovate: position deferred — resolving contract name over REST");
      defer_event(d, position.contract_id, DeferredEvent{position});
      return {};
    }
    VLOG_FIELDS(
        Level::Warn, kTarget,
        VLOG_FIELD_LIST(field("contract_id", position.contract_id), field("account_id", position.account_id),
                        field("error", names.error().text())),
        "position skipped: unresolved account");
    return {};
  }
  const std::string& account = names->account;
  const std::string& instrument = names->instrument;
  const std::int64_t net = position.net_pos;
  const double average = position.net_price.value_or(0.0);
  VLOG_FIELDS(Level::Info, kTarget,
              VLOG_FIELD_LIST(field("instrument", detail::outside_text(instrument)),
                              field("account", records::mask_account(account)), field("net_position", net),
                              field("average_price", records::debug_real(average)),
                              field("timestamp", records::format_instant(position.timestamp))),
              "tradovate: position mapped");
  if (!allowed(d, account)) {
    VLOG_FIELDS(Level::Info, kTarget, VLOG_FIELD_LIST(field("account", records::mask_account(account))),
                "position IGNORED: account is not opted in");
    return {};
  }
  if (position.net_price && *position.net_price > 0.0)
    d.reference_prices[position.contract_id] = *position.net_price;

  std::pair<std::string, std::string> net_key{account, instrument};
  auto prev_it = d.last_net.find(net_key);
  std::optional<std::int64_t> prev;
  if (prev_it != d.last_net.end()) prev = prev_it->second;

  HoldKey key{account, position.contract_id};
  bool opens = net != 0 && (!prev || sign(*prev) != sign(net));
  d.tracker.on_net_position(key, net);
  if (opens) {
    d.hold_starts[key] = HoldStart{position.timestamp, d.tracker.hold_complete(key).value_or(false)};
    d.generations[key] += 1;
  }
  if (prev && *prev == net) return {};
  d.last_net[net_key] = net;

  PositionSnapshot snapshot{instrument, account, net, average, position.timestamp, std::nullopt};
  if (net == 0) detail::flat_snapshot_backfill(d, key, snapshot);
  return {Payload{std::move(snapshot)}};
}

void defer_event(Dispatcher& d, std::int64_t contract_id, DeferredEvent event) {
  if (d.deferred.size() >= kMaxDeferred) {
    VLOG_FIELDS(
        Level::Error, kTarget, VLOG_FIELD_LIST(field("dropped", d.deferred.front().debug_form())),
        "tradovate: deferred buffer full — contract lookups are failing persistently; dropping the oldest "
        "deferred event");
    d.deferred.pop_front();
  }
  d.deferred.push_back(std::move(event));
  if (std::find(d.pending_lookups.begin(), d.pending_lookups.end(), contract_id) == d.pending_lookups.end())
    d.pending_lookups.push_back(contract_id);
}

std::vector<Payload> learn_contract(Dispatcher& d, std::int64_t contract_id, std::string name) {
  d.books.contracts[contract_id] = std::move(name);
  std::vector<DeferredEvent> events(std::make_move_iterator(d.deferred.begin()),
                                    std::make_move_iterator(d.deferred.end()));
  d.deferred.clear();
  std::stable_sort(events.begin(), events.end(), [](const DeferredEvent& a, const DeferredEvent& b) {
    if (a.time() != b.time()) return a.time() < b.time();
    if (a.is_fill() != b.is_fill()) return a.is_fill();
    if (a.is_fill()) return std::get<TradovateFill>(a.value).id < std::get<TradovateFill>(b.value).id;
    return false;
  });
  std::vector<Payload> out;
  for (const auto& e : events) {
    auto payloads = e.is_fill() ? map_fill(d, std::get<TradovateFill>(e.value))
                                : map_position(d, std::get<TradovatePosition>(e.value));
    for (auto& p : payloads)
      out.push_back(std::move(p));
  }
  return out;
}

void check_quote_magnitude(Dispatcher& d, std::int64_t contract_id, double price, const Instant& at) {
  if (auto reference = usable_reference(d, contract_id); reference && price != 0.0) {
    double ratio = price / *reference;
    if (far_off(ratio)) {
      VLOG_FIELDS(
          Level::Warn, kTarget,
          VLOG_FIELD_LIST(field("contract_id", contract_id), field("quote_price", records::debug_real(price)),
                          field("reference_price", records::debug_real(*reference)),
                          field("ratio", records::debug_real(ratio))),
          "tradovate: market-data quote disagrees in MAGNITUDE with the position average price — MFE/MAE "
          "for this hold may be corrupt");
    }
  }
  d.tracker.apply_quote(contract_id, price, at);
}

std::optional<std::vector<std::int64_t>> held_contracts_changed(Dispatcher& d) {
  std::vector<std::int64_t> held = d.tracker.held_contracts();
  if (held == d.sent_held_contracts) return std::nullopt;
  d.sent_held_contracts = held;
  return held;
}

}  // namespace tradovate_connector::dispatch
