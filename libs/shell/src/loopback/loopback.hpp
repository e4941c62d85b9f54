#pragma once

// What the shell's loopback servers share (the media server, a test build's bridge): a listener
// on 127.0.0.1 with a port the system picks, served on one thread of its own; secret tokens;
// the checks of the request head; and answers of the asset protocol.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include "shell/asset_protocol/asset_protocol.hpp"
#include "velto_base/error.hpp"
#include "velto_base/thread.hpp"

namespace shell::loopback {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using velto_base::Result;

using Request = http::request<http::empty_body>;

class Server {
 public:
  // Serves one accepted connection; runs on the server's thread.
  using Serve = std::function<asio::awaitable<void>(tcp::socket)>;

  // Listens on 127.0.0.1 at a port the system chooses.
  static Result<std::unique_ptr<Server>> start(std::string thread_name, Serve serve);
  // Stops the thread: nothing more is accepted or answered, and what is posted to the context
  // afterwards never runs (it is dropped with the server).
  void stop();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const { return port_; }
  asio::io_context& context() { return io_; }

 private:
  Server() = default;
  asio::awaitable<void> accept_loop();

  asio::io_context io_{1};
  std::optional<tcp::acceptor> acceptor_;
  Serve serve_;
  std::uint16_t port_ = 0;
  velto_base::Thread thread_;
};

// 32 bytes from the system's secure random source, as 64 lower-case hexadecimal digits.
std::string random_token();
// Compares two secrets in time that depends only on their lengths.
bool same_secret(std::string_view a, std::string_view b);

// "127.0.0.1:{port}", the only Host a loopback server answers.
std::string authority(std::uint16_t port);
bool host_is(const Request& request, std::uint16_t port);

// The path of a request target and its query (without the "?").
struct Target {
  std::string_view path;
  std::string_view query;
};
Target split_target(std::string_view target);

struct Header {
  std::string name, value;
};

inline constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

// Writes an answer with a short text body (or only its head). g++ 12 cannot keep a string
// literal across a co_await in one expression: callers pass named texts.
asio::awaitable<beast::error_code> write_text(beast::tcp_stream& stream, const Request& request,
                                              unsigned status, std::string_view text,
                                              std::vector<Header> headers = {},
                                              std::string_view media_type = kPlainText);

// Writes the answer the asset protocol planned: the head, then (unless HEAD asked) the planned
// bytes of the file, read as they go out.
asio::awaitable<beast::error_code> write_asset(beast::tcp_stream& stream, const Request& request,
                                               const asset_protocol::Response& plan,
                                               const std::vector<Header>& headers = {});

// What a written answer leaves the connection to: the next request, its end, or the answer that
// took the connection over (a WebSocket; the loop then no longer touches the stream).
enum class Next { Continue, Close, Taken };
inline Next after(const beast::error_code& ec) {
  return ec ? Next::Close : Next::Continue;
}

// Reads requests from a connection one after another and hands each head to `answer`, which
// writes the answer; ends when the peer closes, a request is malformed or has a body, the answer
// fails or the connection is not to be kept.
using Answer = std::function<asio::awaitable<Next>(beast::tcp_stream&, Request&)>;
asio::awaitable<void> serve_requests(tcp::socket socket, Answer answer);

}  // namespace shell::loopback
