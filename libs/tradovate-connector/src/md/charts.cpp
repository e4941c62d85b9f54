#include "tradovate_connector/md/charts.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "velto_json/writer.hpp"
#include "velto_time/time.hpp"

namespace tradovate_connector::md {

namespace {

using Kind = velto_json::Value::Kind;

std::optional<double> number_of(const velto_json::Value* v) {
  if (v == nullptr) return std::nullopt;
  switch (v->kind()) {
    case Kind::Unsigned:
      return static_cast<double>(v->as_unsigned());
    case Kind::Signed:
      return static_cast<double>(v->as_signed());
    case Kind::Float:
      return v->as_float();
    default:
      return std::nullopt;
  }
}

const velto_json::Value::Array* array_of(const velto_json::Value& object, std::string_view key) {
  const velto_json::Value* v = object.find(key);
  return v != nullptr && v->is_array() ? &v->elements() : nullptr;
}

// Milliseconds since the epoch of the calendar the instant readers cover.
const std::int64_t kFirstMillis = velto_time::civil_to_unix(-262144, 1, 1, 0, 0, 0) * 1000;
const std::int64_t kLastMillis = velto_time::civil_to_unix(262143, 12, 31, 23, 59, 59) * 1000 + 999;

}  // namespace

std::optional<std::int64_t> integer_of(const velto_json::Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->kind() == Kind::Signed) return v->as_signed();
  if (v->kind() == Kind::Unsigned && v->as_unsigned() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v->as_unsigned());
  return std::nullopt;
}

std::vector<MdEvent::Quote> parse_quotes(const velto_json::Value& data) {
  std::vector<MdEvent::Quote> out;
  if (!data.is_object()) return out;
  const auto* quotes = array_of(data, "quotes");
  if (quotes == nullptr) return out;
  for (const auto& q : *quotes) {
    if (!q.is_object()) continue;
    auto contract = integer_of(q.find("contractId"));
    const velto_json::Value* stamp = q.find("timestamp");
    if (!contract || stamp == nullptr || !stamp->is_string()) continue;
    auto at = velto_time::parse_rfc3339(stamp->as_string());
    // A quote of a time the journal cannot keep would cost the whole position it marks.
    if (!at || !velto_time::has_four_digit_year(at->utc)) continue;
    const velto_json::Value* entries = q.find("entries");
    const velto_json::Value* trade = entries != nullptr ? entries->find("Trade") : nullptr;
    auto price = number_of(trade != nullptr ? trade->find("price") : nullptr);
    if (!price) continue;
    out.push_back(MdEvent::Quote{*contract, *price, at->utc});
  }
  return out;
}

std::string chart_request_body(std::int64_t contract_id, const Instant& hold_start, const Instant& hold_end) {
  std::string out;
  velto_json::Writer w(out);
  w.begin_object()
      .key("chartDescription")
      .begin_object()
      .key("elementSize")
      .integer(1)
      .key("elementSizeUnit")
      .string("UnderlyingUnits")
      .key("underlyingType")
      .string("Tick")
      .key("withHistogram")
      .boolean(false)
      .end_object()
      .key("symbol")
      .integer(contract_id)
      .key("timeRange")
      .begin_object()
      .key("asFarAsTimestamp")
      .string(velto_time::to_rfc3339(hold_start))
      .key("closestTimestamp")
      .string(velto_time::to_rfc3339(hold_end))
      .end_object()
      .end_object();
  return out;
}

std::string cancel_chart_body(std::int64_t subscription_id) {
  return fmt::format(R"({{"subscriptionId":{}}})", subscription_id);
}

std::string quote_body(std::int64_t contract_id) {
  return fmt::format(R"({{"symbol":{}}})", contract_id);
}

std::vector<Tick> parse_chart_ticks(const velto_json::Value& element) {
  std::vector<Tick> out;
  if (!element.is_object()) return out;
  const auto* ticks = array_of(element, "tks");
  auto base_price = number_of(element.find("bp"));
  auto base_time = integer_of(element.find("bt"));
  auto tick_size = number_of(element.find("ts"));
  if (ticks == nullptr || !base_price || !base_time || !tick_size || !(*tick_size > 0) ||
      !std::isfinite(*tick_size))
    return out;
  out.reserve(ticks->size());
  for (const auto& t : *ticks) {
    if (!t.is_object()) continue;
    auto offset = integer_of(t.find("t"));
    auto steps = number_of(t.find("p"));
    if (!offset || !steps) continue;
    std::int64_t millis = 0;
    if (__builtin_add_overflow(*base_time, *offset, &millis)) continue;
    if (millis < kFirstMillis || millis > kLastMillis) continue;
    double price = (*steps + *base_price) * *tick_size;
    if (!(price > 0) || !std::isfinite(price)) continue;
    out.push_back(Tick{Instant::from_unix_millis(millis), price});
  }
  return out;
}

std::optional<HoldExcursion> excursion_from_ticks(const std::vector<Tick>& ticks, const Instant& start,
                                                  const Instant& end) {
  std::optional<HoldExcursion> x;
  for (const auto& t : ticks) {
    if (t.time < start || t.time > end) continue;
    if (!x) {
      x = HoldExcursion{t.price, t.time, t.price, t.time, false};
      continue;
    }
    // Strictly beyond: a price equal to an extreme keeps the time it was first reached.
    if (t.price > x->high_price) {
      x->high_price = t.price;
      x->high_ts = t.time;
    }
    if (t.price < x->low_price) {
      x->low_price = t.price;
      x->low_ts = t.time;
    }
  }
  return x;
}

std::pair<MdSessionEnd::Kind, std::string> request_error_text(std::uint64_t request_id,
                                                              std::uint16_t status) {
  if (status == 401 || status == 403)
    return {MdSessionEnd::Kind::AuthFailed,
            fmt::format("market data authorization failed (status {})", status)};
  if (status == 429 || (status >= 500 && status <= 599))
    return {MdSessionEnd::Kind::Retry,
            fmt::format("market data request failed (status {}) — the server could not answer right now",
                        status)};
  if (request_id == 1)
    return {MdSessionEnd::Kind::AuthFailed,
            fmt::format("market data authorization failed (status {})", status)};
  return {MdSessionEnd::Kind::GiveUp,
          fmt::format(
              "market data request refused (status {}) — the account may have no market-data subscription",
              status)};
}

std::optional<MdSessionEnd> shutdown_end(const SocketMessage& message) {
  if (message.i || message.e != "shutdown") return std::nullopt;
  std::optional<std::string> code;
  if (message.d && message.d->is_object())
    if (const velto_json::Value* v = message.d->find("reasonCode"); v != nullptr && v->is_string())
      code = v->as_string();
  if (code == "DeviceQuotaReached" || code == "IPQuotaReached")
    return MdSessionEnd{MdSessionEnd::Kind::GiveUp,
                        "market data stopped: " + *code + " — close another session or device to restore it"};
  return MdSessionEnd{MdSessionEnd::Kind::Retry, code.value_or("shutdown")};
}

}  // namespace tradovate_connector::md
