#include "loopback/loopback.hpp"

#include <sodium.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "velto_base/panic.hpp"
#include "velto_base/uuid.hpp"
#include "velto_log/log.hpp"

namespace shell::loopback {
namespace {
using namespace std::chrono_literals;
constexpr const char* kTarget = "shell::loopback";
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
constexpr auto kIdleTimeout = 120s;
constexpr auto kIoTimeout = 30s;
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::string_view kBadRequest = "bad request";
constexpr std::string_view kNoBody = "a request body is not accepted";

// Connections open on this process's loopback servers: a browser opens only a few to one host, and
// answers a player left unread hold theirs until they time out.
std::atomic<int> open_connections{0};

template <class Response>
void set_common(Response& res, const Request& request, const std::vector<Header>& headers) {
  res.version(request.version());
  res.keep_alive(request.keep_alive());
  res.set(http::field::server, "velto");
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  for (const auto& h : headers)
    res.set(h.name, h.value);
}

asio::awaitable<beast::error_code> send_bytes(beast::tcp_stream& stream, const char* data, std::size_t size) {
  stream.expires_after(kIoTimeout);
  auto [ec, written] = co_await asio::async_write(stream, asio::buffer(data, size), use_tuple);
  co_return ec;
}

// The body the plan names: each part's text, then its bytes of the file, a chunk at a time, each
// read from the file as the last one has been taken, so an answer of any length holds one chunk
// in memory. `sent` counts what went out.
asio::awaitable<beast::error_code> write_body(beast::tcp_stream& stream, const asset_protocol::Response& plan,
                                              std::uint64_t& sent) {
  std::vector<char> buffer(kChunk);
  for (const auto& part : plan.body) {
    if (!part.before.empty()) {
      if (auto ec = co_await send_bytes(stream, part.before.data(), part.before.size()); ec) co_return ec;
      sent += part.before.size();
    }
    std::uint64_t offset = part.bytes.first;
    std::uint64_t left = part.bytes.length();
    while (left > 0) {
      const ssize_t n = ::pread(plan.file.fd(), buffer.data(),
                                static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunk)),
                                static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      // A file cut short while it went out: the promised length cannot be kept, so the
      // connection ends.
      if (n <= 0) co_return beast::error_code(asio::error::eof);
      if (auto ec = co_await send_bytes(stream, buffer.data(), static_cast<std::size_t>(n)); ec) co_return ec;
      sent += static_cast<std::uint64_t>(n);
      offset += static_cast<std::uint64_t>(n);
      left -= static_cast<std::uint64_t>(n);
    }
  }
  if (!plan.body_end.empty()) {
    if (auto ec = co_await send_bytes(stream, plan.body_end.data(), plan.body_end.size()); ec) co_return ec;
    sent += plan.body_end.size();
  }
  co_return beast::error_code{};
}

}  // namespace

Result<std::unique_ptr<Server>> Server::start(std::string thread_name, Serve serve) {
  std::unique_ptr<Server> self(new Server());
  self->serve_ = std::move(serve);
  beast::error_code ec;
  self->acceptor_.emplace(self->io_);
  const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), 0);
  self->acceptor_->open(at.protocol(), ec);
  if (!ec) self->acceptor_->bind(at, ec);
  if (!ec) self->acceptor_->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return velto_base::fail(velto_base::Error(ec.message()).context("listen on 127.0.0.1"));
  self->port_ = self->acceptor_->local_endpoint().port();
  asio::co_spawn(self->io_, self->accept_loop(), velto_base::task_panic_reporter());
  auto thread =
      velto_base::spawn_thread({.name = std::move(thread_name)}, [raw = self.get()] { raw->io_.run(); });
  if (!thread) return velto_base::fail(std::move(thread.error()));
  self->thread_ = std::move(*thread);
  return self;
}

void Server::stop() {
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

Server::~Server() {
  stop();
}

asio::awaitable<void> Server::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_->async_accept(use_tuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      VLOG_WARN(kTarget, "accept failed: {}", ec.message());
      continue;
    }
    asio::co_spawn(io_, serve_(std::move(socket)), velto_base::task_panic_reporter());
  }
}

std::string random_token() {
  std::array<unsigned char, 32> bytes{};
  velto_base::random_bytes(bytes.data(), bytes.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size() || a.empty()) return false;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string authority(std::uint16_t port) {
  return fmt::format("127.0.0.1:{}", port);
}

bool host_is(const Request& request, std::uint16_t port) {
  const auto host = request.find(http::field::host);
  return host != request.end() &&
         std::string_view(host->value().data(), host->value().size()) == authority(port);
}

Target split_target(std::string_view target) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return {target, {}};
  return {target.substr(0, q), target.substr(q + 1)};
}

asio::awaitable<beast::error_code> write_text(beast::tcp_stream& stream, const Request& request,
                                              unsigned status, std::string_view text,
                                              std::vector<Header> headers, std::string_view media_type) {
  http::response<http::string_body> res{static_cast<http::status>(status), request.version()};
  set_common(res, request, headers);
  res.set(http::field::content_type, media_type);
  res.body() = std::string(text);
  res.prepare_payload();
  stream.expires_after(kIoTimeout);
  if (request.method() == http::verb::head) {
    http::response_serializer<http::string_body> sr{res};
    auto [ec, n] = co_await http::async_write_header(stream, sr, use_tuple);
    co_return ec;
  }
  auto [ec, n] = co_await http::async_write(stream, res, use_tuple);
  co_return ec;
}

asio::awaitable<beast::error_code> write_asset(beast::tcp_stream& stream, const Request& request,
                                               const asset_protocol::Response& plan,
                                               const std::vector<Header>& headers) {
  if (plan.status != 200 && plan.status != 206) {
    std::vector<Header> all = headers;
    for (const auto& [name, value] : plan.headers) {
      if (name != "Content-Type" && name != "Content-Length") all.push_back({name, value});
    }
    co_return co_await write_text(stream, request, static_cast<unsigned>(plan.status), plan.error_text, all);
  }
  http::response<http::empty_body> res{static_cast<http::status>(plan.status), request.version()};
  set_common(res, request, headers);
  // The plan's Content-Length counts the bytes that follow; empty_body would write none.
  for (const auto& [name, value] : plan.headers)
    res.set(name, value);
  stream.expires_after(kIoTimeout);
  http::response_serializer<http::empty_body> sr{res};
  if (auto [ec, n] = co_await http::async_write_header(stream, sr, use_tuple); ec) co_return ec;
  if (request.method() == http::verb::head || plan.body.empty()) co_return beast::error_code{};
  const auto started = std::chrono::steady_clock::now();
  std::uint64_t sent = 0;
  const beast::error_code ec = co_await write_body(stream, plan, sent);
  // What a player asked for and how much of it it took: a player that drops an answer part-way
  // (to seek, or because it has enough) shows here.
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::string ranges;
  for (const auto& part : plan.body)
    ranges += fmt::format("{}{}-{}", ranges.empty() ? "" : ",", part.bytes.first, part.bytes.last);
  VLOG_DEBUG(kTarget,
             "asset answer {} for bytes {} of {}: {} of {} bytes sent in {} ms{} ({} connections open)",
             plan.status, ranges, plan.file_size, sent, plan.body_length(), took.count(),
             ec ? "; ended: " + ec.message() : "", open_connections.load());
  co_return ec;
}

asio::awaitable<void> serve_requests(tcp::socket socket, Answer answer) {
  ++open_connections;
  struct Closed {
    ~Closed() { --open_connections; }
  } closed;
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::empty_body> parser;
    parser.header_limit(kHeaderLimit);
    stream.expires_after(kIdleTimeout);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
    if (ec) {
      if (ec != http::error::end_of_stream && ec != asio::error::eof && ec != beast::error::timeout &&
          ec != asio::error::connection_reset && ec != asio::error::operation_aborted) {
        Request bad;
        bad.version(11);
        bad.keep_alive(false);
        (void)co_await write_text(stream, bad, 400, kBadRequest);
      }
      break;
    }
    // These servers take no request bodies.
    const bool has_body = !parser.is_done();
    Request request = parser.release();
    if (has_body) {
      request.keep_alive(false);
      (void)co_await write_text(stream, request, 400, kNoBody);
      break;
    }
    const bool keep = request.keep_alive();
    const Next next = co_await answer(stream, request);
    if (next == Next::Taken) co_return;
    if (next == Next::Close || !keep) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.close();
}

}  // namespace shell::loopback
