#pragma once

// The platform's WebSockets (RFC 6455, ws and wss), as both sessions use them: a connection
// attempt that a stop or a time limit can abandon at once, and a connection whose one reader feeds
// a mailbox, so that a session can race its inbound items against timers without ever cancelling
// a read. Everything of one socket runs on the executor that opened it, which must be a strand
// (or a one-thread context): the session, the reader and the sends share it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tradovate_connector/runtime/channels.hpp"
#include "velto_base/error.hpp"

namespace tradovate_connector::socket {

// A ws or wss URL taken apart.
struct Url {
  bool tls = false;
  std::string host;    // without brackets for an IPv6 literal
  std::string port;    // "80" or "443" when the URL names none
  std::string target;  // path and query, "/" when empty
  // The Host header: the host, and ":{port}" when the port is not the scheme's default.
  std::string host_header() const;
  friend bool operator==(const Url&, const Url&) = default;
};
velto_base::Result<Url> parse_url(std::string_view url);

struct Options {
  // A PEM file of authorities trusted for wss besides the built-in roots (test builds' CA).
  std::optional<std::filesystem::path> extra_ca_file;
  std::size_t read_limit = std::size_t{64} << 20;  // the largest message
  // How long a close we send may wait for the server's close in answer.
  std::chrono::nanoseconds close_limit = std::chrono::seconds(1);
};

// One item of a connection's mailbox. After Close, Ended or Error nothing more comes.
struct Inbound {
  enum class Kind : std::uint8_t { Text, Binary, Ping, Pong, Close, Ended, Error };
  Kind kind = Kind::Text;
  std::string data;                         // Text, Binary: the payload; Error: the error's text
  std::optional<std::string> close_reason;  // Close: the reason text; none for a close without payload
};

class WebSocket {
 public:
  // Drops the connection without a close.
  virtual ~WebSocket() = default;
  // Fed by the connection's one reader; drained once the stream is over.
  virtual runtime::QueueReceiver<Inbound>& inbound() = 0;
  virtual boost::asio::awaitable<velto_base::Status> send_text(std::string text) = 0;
  // Sends a close without code or reason and waits, at most the close limit, for the answer.
  virtual boost::asio::awaitable<void> close() = 0;
  // Lets the connection go without a close: every pending operation on it ends with an error.
  virtual void drop() = 0;
};

// One attempt: name resolution, TCP to each address in turn, TLS for wss (server name and host
// checked against the built-in roots, no client certificate), then the plain upgrade request.
// Destroying it while the attempt runs abandons the attempt at once.
class Connecting {
 public:
  virtual ~Connecting() = default;
  // Holds the connection, or the failure's text, once the attempt is over.
  virtual runtime::QueueReceiver<velto_base::Result<std::unique_ptr<WebSocket>>>& result() = 0;
};

// Fails at once only for a URL that is not ws or wss.
velto_base::Result<std::unique_ptr<Connecting>> open_websocket(boost::asio::any_io_executor ex,
                                                               std::string_view url, Options options);

// The built-in root authorities (PEM), taken from the build machine's trust list.
std::string_view builtin_roots_pem();

}  // namespace tradovate_connector::socket
