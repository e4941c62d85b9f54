#pragma once

// The waits both sessions begin with, each raced against a stop: the access token, the
// connection and its open frame. A stop leaves the operation behind at once; its late result is
// dropped.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tradovate_connector/runtime/channels.hpp"
#include "tradovate_connector/runtime/select.hpp"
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

// Lets the connection go however the session ends.
struct DropOnExit {
  std::shared_ptr<socket::WebSocket> ws;
  ~DropOnExit() {
    if (ws) ws->drop();
  }
};

// An inbound item or the end of the mailbox, without waiting.
std::optional<socket::Inbound> next_inbound(socket::WebSocket& ws);

struct OpenWait {
  enum class Kind : std::uint8_t { Stop, Open, Late, Ended, Error, Close, CloseFrame };
  Kind kind = Kind::Stop;
  std::string error;                  // Error: the receive error's text
  std::optional<std::string> reason;  // Close: the close's reason text; CloseFrame: the frame's
};

// Each text item before the open frame, and the parse error when it is no frame (null otherwise).
using PreOpenText = std::function<void(std::string_view text, const FrameError* error)>;

// The server's open frame by `open_by` (Late past it), the end of the socket or the stop. Frames
// before it move nothing; `seen` is shown each text item on the way (for the log). The socket's
// inbound mailbox must wake `waker`.
boost::asio::awaitable<OpenWait> open_or_stop(std::shared_ptr<Waker> waker, WatchReceiver<bool>& stop,
                                              socket::WebSocket& ws, TimePoint open_by,
                                              const PreOpenText& seen);

}  // namespace tradovate_connector::runtime
