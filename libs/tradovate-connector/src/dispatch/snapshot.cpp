#include <algorithm>
#include <atomic>

#include "dispatch/backfill.hpp"
#include "dispatch/log_fields.hpp"
#include "tradovate_connector/dispatch/dispatcher.hpp"
#include "tradovate_connector/records/records.hpp"
#include "tradovate_connector/symbol/symbol.hpp"
#include "velto_log/log.hpp"

namespace tradovate_connector::dispatch {

using detail::kTarget;
using velto_log::field;
using velto_log::Level;

namespace {

std::atomic<std::uint64_t> g_backfill_requests{0};

// The elements of d's array under `key`; none when d is not an object or the value not an array.
const velto_json::Value::Array* array_of(const velto_json::Value& d, std::string_view key) {
  const velto_json::Value* v = d.find(key);
  return v != nullptr && v->is_array() ? &v->elements() : nullptr;
}

void log_unread(Level level, std::string_view text, const velto_base::Error& error,
                const velto_json::Value& element) {
  VLOG_FIELDS(level, kTarget,
              VLOG_FIELD_LIST(field("error", detail::outside_text(error.message())),
                              field("keys", detail::keys_field(element))),
              "{}", text);
}

}  // namespace

std::uint64_t next_backfill_request_id() {
  return g_backfill_requests.fetch_add(1, std::memory_order_relaxed);
}

std::vector<Payload> absorb_snapshot(Dispatcher& d, const std::vector<SocketMessage>& messages) {
  // First pass: every book of every message, so each fill sees all of them.
  for (const auto& m : messages) {
    if (!m.d) continue;
    if (const auto* contracts = array_of(*m.d, "contracts")) {
      for (const auto& e : *contracts) {
        auto c = records::read_contract(e);
        if (!c) {
          log_unread(Level::Warn, "tradovate: snapshot contract did not deserialize", c.error(), e);
          continue;
        }
        d.books.contracts[c->id] = std::move(c->name);
      }
    }
    if (const auto* accounts = array_of(*m.d, "accounts")) {
      for (const auto& e : *accounts) {
        auto a = records::read_account(e);
        if (!a) {
          log_unread(Level::Warn, "tradovate: snapshot account did not deserialize", a.error(), e);
          continue;
        }
        d.books.accounts[a->id] = std::move(a->name);
      }
    }
    if (const auto* orders = array_of(*m.d, "orders")) {
      for (const auto& e : *orders)
        if (auto o = records::read_order(e)) d.books.orders[o->id] = o->account_id;
    }
  }
  // Second pass: the fills, in time order.
  std::vector<TradovateFill> fills;
  for (const auto& m : messages) {
    if (!m.d) continue;
    if (const auto* list = array_of(*m.d, "fills")) {
      for (const auto& e : *list) {
        auto f = records::read_fill(e);
        if (!f) {
          log_unread(Level::Error, "tradovate: SNAPSHOT FILL DID NOT DESERIALIZE — a trade may be missing",
                     f.error(), e);
          continue;
        }
        fills.push_back(std::move(*f));
      }
    }
  }
  std::stable_sort(fills.begin(), fills.end(), [](const TradovateFill& a, const TradovateFill& b) {
    if (a.timestamp != b.timestamp) return a.timestamp < b.timestamp;
    return a.id < b.id;
  });
  std::vector<Payload> out;
  for (const auto& f : fills)
    for (auto& p : map_fill(d, f))
      out.push_back(std::move(p));

  std::vector<std::pair<std::int64_t, std::string>> contracts(d.books.contracts.begin(),
                                                              d.books.contracts.end());
  std::sort(contracts.begin(), contracts.end());
  for (const auto& [id, name] : contracts) {
    VLOG_FIELDS(Level::Info, kTarget,
                VLOG_FIELD_LIST(field("contract_id", id), field("raw_name", detail::outside_text(name)),
                                field("normalized", detail::outside_text(symbol::normalize(name)))),
                "tradovate: snapshot contract");
  }
  std::vector<std::pair<std::int64_t, std::string>> accounts(d.books.accounts.begin(),
                                                             d.books.accounts.end());
  std::sort(accounts.begin(), accounts.end());
  std::vector<std::string> known;
  for (auto& [id, name] : accounts)
    known.push_back(name);
  VLOG_FIELDS(Level::Info, kTarget,
              VLOG_FIELD_LIST(field("contracts", d.books.contracts.size()),
                              field("accounts", d.books.accounts.size()),
                              field("known_accounts", detail::masked_list(known)),
                              field("allowlist", detail::masked_list(d.allowlist))),
              "tradovate: snapshot absorbed — accounts NOT in the allowlist are ignored");
  return out;
}

namespace detail {

void flat_snapshot_backfill(Dispatcher& d, const HoldKey& key, PositionSnapshot& snapshot) {
  snapshot.excursion = d.tracker.take_excursion(key);
  std::optional<HoldStart> start;
  if (auto it = d.hold_starts.find(key); it != d.hold_starts.end()) {
    start = it->second;
    d.hold_starts.erase(it);
  }
  if ((snapshot.excursion && !snapshot.excursion->partial) || !start) return;
  if (velto_time::difference(start->at, snapshot.timestamp) > kMaxBackfillHold) return;
  std::uint64_t id = next_backfill_request_id();
  d.md_outbox.push_back(MdCommand{
      MdCommand::Backfill{BackfillRequest{key.account, id, key.contract_id, start->at, snapshot.timestamp}}});
  auto generation = d.generations.find(key);
  d.pending_backfills[id] = PendingBackfill{
      snapshot, key.contract_id, generation == d.generations.end() ? 0 : generation->second, start->complete};
}

}  // namespace detail

std::optional<PositionSnapshot> check_backfill_answer(Dispatcher& d, std::uint64_t request_id,
                                                      std::int64_t contract_id, std::string_view account,
                                                      const std::optional<HoldExcursion>& excursion) {
  auto it = d.pending_backfills.find(request_id);
  if (it == d.pending_backfills.end()) return std::nullopt;
  if (contract_id != it->second.contract_id || account != it->second.snapshot.account) {
    VLOG_FIELDS(
        Level::Error, kTarget,
        VLOG_FIELD_LIST(field("request_id", request_id), field("answered_contract", contract_id),
                        field("expected_contract", it->second.contract_id)),
        "tradovate: backfill answer does not match the hold that asked for it — discarded rather than "
        "attached to the wrong trade");
    return std::nullopt;
  }
  auto generation = d.generations.find(HoldKey{std::string(account), contract_id});
  std::uint64_t current = generation == d.generations.end() ? 0 : generation->second;
  PendingBackfill pending = std::move(it->second);
  d.pending_backfills.erase(it);
  if (current != pending.generation) {
    VLOG_FIELDS(
        Level::Info, kTarget,
        VLOG_FIELD_LIST(field("request_id", request_id), field("asked_generation", pending.generation),
                        field("current_generation", current)),
        "tradovate: backfill abandoned — another hold has started on this key since");
    return std::nullopt;
  }
  if (!excursion) return std::nullopt;
  HoldExcursion merged = *excursion;
  if (const auto& posted = pending.snapshot.excursion) {
    if (!(excursion->high_price > posted->high_price)) {
      merged.high_price = posted->high_price;
      merged.high_ts = posted->high_ts;
    }
    if (!(excursion->low_price < posted->low_price)) {
      merged.low_price = posted->low_price;
      merged.low_ts = posted->low_ts;
    }
  }
  merged.partial = excursion->partial || !pending.complete;
  pending.snapshot.excursion = merged;
  return std::move(pending.snapshot);
}

}  // namespace tradovate_connector::dispatch
