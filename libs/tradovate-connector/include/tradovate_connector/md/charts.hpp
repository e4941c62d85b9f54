#pragma once

// The market-data socket's texts, read and written: quotes of an "md" event, the ticks of a
// "chart" event, the md/getChart and md/cancelChart bodies, the extremes of a hold from its
// ticks, and the ends that refusals and "shutdown" events give a session. Pure: no input or
// output, no clock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tradovate_connector/types.hpp"
#include "velto_json/value.hpp"

namespace tradovate_connector::md {

inline constexpr std::size_t kMaxChartTicks = 200'000;
inline constexpr std::size_t kRetiredChartIds = 64;

// One tick of a chart: when (to the millisecond) and at what price.
struct Tick {
  Instant time;
  double price = 0.0;
  friend bool operator==(const Tick&, const Tick&) = default;
};

// The quotes of an "md" event's data that read, in order; the others are skipped one by one.
std::vector<MdEvent::Quote> parse_quotes(const velto_json::Value& data);

// {"chartDescription":{...},"symbol":N,"timeRange":{...}}: keys in byte order, the instants in UTC
// with +00:00 and 0, 3, 6 or 9 fraction digits.
std::string chart_request_body(std::int64_t contract_id, const Instant& hold_start, const Instant& hold_end);
// {"subscriptionId":N}
std::string cancel_chart_body(std::int64_t subscription_id);
// {"symbol":N}, for md/subscribeQuote and md/unsubscribeQuote.
std::string quote_body(std::int64_t contract_id);

// The ticks of one element of a chart event's "charts", in order; ticks that do not read, whose
// time overflows or leaves the calendar, or whose price is not positive and finite are skipped.
std::vector<Tick> parse_chart_ticks(const velto_json::Value& element);

// The highest and lowest price of the ticks inside [start, end] (both ends included), each at the
// tick that first reached it; none without such a tick. Never partial.
std::optional<HoldExcursion> excursion_from_ticks(const std::vector<Tick>& ticks, const Instant& start,
                                                  const Instant& end);

// A JSON integer within the signed 64-bit range.
std::optional<std::int64_t> integer_of(const velto_json::Value* v);

// How a refused request ends the session (the kind's number and its text): 401 and 403, and any
// refusal of authorize but 429 and 5xx, are AuthFailed; 429 and 5xx are Retry; anything else is
// GiveUp.
std::pair<MdSessionEnd::Kind, std::string> request_error_text(std::uint64_t request_id, std::uint16_t status);

// A "shutdown" event (no request id, the event name exactly "shutdown"): GiveUp for the quota
// codes, matched byte for byte; otherwise Retry with the code, or with "shutdown" when there is no
// text code. None for any other message.
std::optional<MdSessionEnd> shutdown_end(const SocketMessage& message);

}  // namespace tradovate_connector::md
