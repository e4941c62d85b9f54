#pragma once

// Frame texts and a session stand-in for the dispatcher's tests.

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/log_events.hpp"
#include "tradovate_connector/dispatch/dispatcher.hpp"
#include "tradovate_connector/frames/frames.hpp"
#include "tradovate_connector/queue/payload.hpp"
#include "tradovate_connector/records/records.hpp"
#include "velto_log/log.hpp"

namespace dispatch_testing {

using namespace tradovate_connector;

inline constexpr std::int64_t kEs = 3517;
inline constexpr std::int64_t kAccount = 11;
inline const std::string kAccountName = "DEMO-1234-56";

// "2024-05-01T{clock}Z".
inline std::string ts(std::string_view clock) {
  return fmt::format("2024-05-01T{}Z", clock);
}
inline Instant at(std::string_view clock) {
  return *records::parse_instant(ts(clock));
}

inline std::string fill_json(std::int64_t id, std::string_view clock, std::int64_t contract = kEs,
                             std::string_view account = "11", std::string_view action = "Buy",
                             std::string_view qty = "1", std::string_view price = "5201.25") {
  return fmt::format(
      R"({{"id":{},"contractId":{},"accountId":{},"action":"{}","qty":{},"price":{},"timestamp":"{}"}})", id,
      contract, account, action, qty, price, ts(clock));
}

inline std::string position_json(std::int64_t net, std::string_view clock, std::string_view price = "null",
                                 std::int64_t contract = kEs, std::int64_t account = kAccount) {
  return fmt::format(R"({{"contractId":{},"accountId":{},"netPos":{},"netPrice":{},"timestamp":"{}"}})",
                     contract, account, net, price, ts(clock));
}

inline std::string props(std::string_view type, std::string_view entity) {
  return fmt::format(R"({{"e":"props","d":{{"entityType":"{}","entity":{}}}}})", type, entity);
}

inline std::string frame(const std::vector<std::string>& messages) {
  std::string out = "a[";
  for (std::size_t i = 0; i < messages.size(); ++i)
    out += (i ? "," : "") + messages[i];
  return out + "]";
}

// The example snapshot: ESM4, one account, one order and whatever fills are given.
inline std::string snapshot_message(const std::vector<std::string>& fills = {}) {
  std::string f;
  for (std::size_t i = 0; i < fills.size(); ++i)
    f += (i ? "," : "") + fills[i];
  return fmt::format(
      R"({{"i":2,"s":200,"d":{{"contracts":[{{"id":3517,"name":"ESM4"}}],"accounts":[{{"id":11,"name":"DEMO-1234-56"}}],)"
      R"("orders":[{{"id":900,"accountId":11}}],"fills":[{}]}}}})",
      f);
}

inline std::vector<SocketMessage> messages_of(std::string_view text) {
  auto f = frames::parse_frame(text);
  if (!f) throw std::runtime_error("bad frame: " + f.error().text());
  return f->messages;
}

struct Session {
  explicit Session(std::vector<std::string> allow = {kAccountName})
      : d(Environment::Demo, std::move(allow)) {}

  std::vector<Payload> feed(std::string_view text) {
    std::vector<Payload> out;
    for (const auto& m : messages_of(text))
      for (auto& p : dispatch::parse_entity_event(d, m))
        out.push_back(std::move(p));
    return out;
  }
  std::vector<Payload> snapshot(std::string_view text) {
    return dispatch::absorb_snapshot(d, messages_of(text));
  }
  std::vector<Payload> position(std::int64_t net, std::string_view clock, std::string_view price = "null") {
    return feed(frame({props("position", position_json(net, clock, price))}));
  }
  std::vector<Payload> fill(std::int64_t id, std::string_view clock, std::string_view price = "5201.25") {
    return feed(frame({props("fill", fill_json(id, clock, kEs, "11", "Buy", "1", price))}));
  }

  dispatch::Dispatcher d;
};

// "F TV:demo:1" for a fill, "P 2 ES 06-4" for a position.
inline std::string summary(const Payload& p) {
  if (p.is_fill()) return "F " + p.fill().fill_id;
  return fmt::format("P {} {}", p.position().net_position, p.position().instrument);
}
inline std::vector<std::string> summaries(const std::vector<Payload>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps)
    out.push_back(summary(p));
  return out;
}

inline std::string body(const Payload& p) {
  return queue::build_payload(p)->body;
}

using fakes::events_named;
using fakes::field;

}  // namespace dispatch_testing
