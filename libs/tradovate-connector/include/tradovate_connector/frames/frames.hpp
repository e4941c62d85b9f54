#pragma once

// The platform's WebSocket text protocol: parsing one received frame, and the texts the connector
// sends. Pure text work: no state, no input or output, no clock.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tradovate_connector/types.hpp"

namespace tradovate_connector::frames {

// The client heartbeat, two characters.
inline constexpr std::string_view kHeartbeat = "[]";

// The entity types the trading session synchronises, in the order it asks for them.
inline constexpr std::string_view kSyncEntityTypes[] = {"user",     "account", "cashBalance", "fill",
                                                        "fillPair", "order",   "position"};

// o, h, c, a...; never fails for a frame beginning with c.
std::expected<ServerFrame, FrameError> parse_frame(std::string_view text);

// "{endpoint}\n{id}\n\n{body}"; an absent body leaves the text ending in the two line feeds.
std::string request_frame(std::string_view endpoint, std::uint64_t id,
                          std::optional<std::string_view> body = std::nullopt);

// "authorize\n{id}\n\n{token}".
std::string authorize_frame(std::uint64_t id, std::string_view access_token);

// {"entityTypes":[...],"splitResponses":true}, compact.
std::string sync_request_body(std::span<const std::string_view> entity_types);

// The debug quoting of one character: 'x', '\n', '\'', '\u{1b}'.
std::string debug_char(std::string_view utf8_char);

}  // namespace tradovate_connector::frames
