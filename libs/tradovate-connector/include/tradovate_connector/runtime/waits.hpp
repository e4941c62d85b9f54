#pragma once

// The waits both sessions begin with, each raced against a stop: the access token and the
// connection. A stop leaves the operation behind at once; its late result is dropped.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tradovate_connector/runtime/channels.hpp"
#include "tradovate_connector/socket/websocket.hpp"
#include "tradovate_connector/types.hpp"

namespace tradovate_connector::runtime {

using TokenAnswer = std::expected<std::string, TokenError>;

// The token, or none when the stop came first.
boost::asio::awaitable<std::optional<TokenAnswer>> token_or_stop(std::shared_ptr<Waker> waker,
                                                                 WatchReceiver<bool>& stop,
                                                                 std::shared_ptr<TokenSource> tokens);

struct ConnectWait {
  enum class Kind : std::uint8_t { Stop, Connected, Failed };
  Kind kind = Kind::Stop;
  std::unique_ptr<socket::WebSocket> socket;  // Connected
  std::string error;                          // Failed: the error's text
};

// The connection, bounded by `limit` ("websocket connect timed out" past it), or the stop.
boost::asio::awaitable<ConnectWait> connect_or_stop(std::shared_ptr<Waker> waker, WatchReceiver<bool>& stop,
                                                    std::string url, socket::Options options,
                                                    std::chrono::nanoseconds limit);

}  // namespace tradovate_connector::runtime
