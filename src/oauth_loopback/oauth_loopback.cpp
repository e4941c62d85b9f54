#include "oauth_loopback/oauth_loopback.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "velto_base/uuid.hpp"
#include "velto_json/writer.hpp"
#include "velto_log/log.hpp"
#include "velto_unicode/unicode.hpp"

namespace app::oauth_loopback {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {
constexpr const char* kLogTarget = "app_lib::oauth_loopback";
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// After the answer, what the client still sends is read (and dropped) this long, so closing
// with unread bytes does not reset the connection before the page arrived.
constexpr std::chrono::milliseconds kDrainLimit{500};
constexpr std::size_t kDrainBytes = 64 * 1024;

constexpr std::string_view kPageHead =
    "<!doctype html><meta charset=utf-8><title>Velto</title><body "
    "style=\"font-family:system-ui;background:#14161a;color:#e6e6e6;display:grid;place-items:center;"
    "height:100vh;margin:0\"><div style=\"text-align:center\"><h2>";

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string decode_value(std::string_view value) {
  std::string bytes;
  bytes.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < value.size() && hex_digit(value[i + 1]) >= 0 &&
               hex_digit(value[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_digit(value[i + 1]) * 16 + hex_digit(value[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  return velto_unicode::from_utf8_lossy(bytes);
}

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// One running listener; its work runs on its strand.
struct Listener {
  Listener(asio::any_io_executor executor, ListenerConfig cfg, std::string expected)
      : strand(asio::make_strand(executor)),
        acceptor(strand),
        deadline(strand),
        config(std::move(cfg)),
        state(std::move(expected)) {}

  void close() {
    boost::system::error_code ec;
    acceptor.close(ec);
    deadline.cancel();
  }

  asio::strand<asio::any_io_executor> strand;
  tcp::acceptor acceptor;
  asio::steady_timer deadline;
  ListenerConfig config;
  std::string state;
};

std::mutex g_mutex;
std::vector<std::weak_ptr<Listener>> g_listeners;

void forget(const Listener* done) {
  std::lock_guard lock(g_mutex);
  std::erase_if(g_listeners, [done](const std::weak_ptr<Listener>& w) {
    auto l = w.lock();
    return !l || l.get() == done;
  });
}

// The request: read until its first line ends, `kReadLimit` bytes or the peer's end, bounded in
// time; a failed or timed-out read keeps what came.
asio::awaitable<std::string> read_request(tcp::socket& socket, std::chrono::milliseconds limit) {
  std::string request(kReadLimit, '\0');
  std::size_t got = 0;
  asio::steady_timer timer(socket.get_executor());
  timer.expires_after(limit);
  while (got < kReadLimit) {
    auto which =
        co_await (socket.async_read_some(asio::buffer(request.data() + got, kReadLimit - got), use_tuple) ||
                  timer.async_wait(use_tuple));
    if (which.index() == 1) break;  // the client was too slow
    auto [ec, n] = std::get<0>(which);
    got += n;
    if (ec) break;
    if (std::string_view(request.data(), got).find('\n') != std::string_view::npos) break;
  }
  request.resize(got);
  co_return request;
}

asio::awaitable<void> answer(tcp::socket& socket, std::string_view page, std::chrono::milliseconds limit) {
  const std::string text = http_answer(page);
  asio::steady_timer timer(socket.get_executor());
  timer.expires_after(limit);
  (void)co_await (asio::async_write(socket, asio::buffer(text), use_tuple) || timer.async_wait(use_tuple));
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  std::array<char, 4096> sink{};
  std::size_t drained = 0;
  timer.expires_after(kDrainLimit);
  while (drained < kDrainBytes) {
    auto which =
        co_await (socket.async_read_some(asio::buffer(sink), use_tuple) || timer.async_wait(use_tuple));
    if (which.index() == 1) break;
    auto [rec, n] = std::get<0>(which);
    drained += n;
    if (rec) break;
  }
}

asio::awaitable<void> serve(std::shared_ptr<Listener> self) {
  self->deadline.expires_after(self->config.deadline);
  // The deadline ends the wait for a connection; one being answered is finished first.
  self->deadline.async_wait([self](const boost::system::error_code& ec) {
    if (!ec) self->close();
  });
  for (;;) {
    auto [ec, socket] = co_await self->acceptor.async_accept(use_tuple);
    if (!self->acceptor.is_open()) break;
    if (ec) continue;
    const std::string request =
        velto_unicode::from_utf8_lossy(co_await read_request(socket, self->config.read_limit));
    const OauthCallback callback = parse_query(request_target(request));
    co_await answer(socket, render_page(callback, self->state), self->config.read_limit);
    if (!accepted(callback, self->state)) continue;
    if (self->config.emit) self->config.emit(kCallbackEvent, to_json(callback));
    break;
  }
  self->close();
}

}  // namespace

std::string to_json(const OauthCallback& c) {
  std::string out;
  velto_json::Writer w(out);
  w.begin_object();
  w.key("code").string_or_null(c.code);
  w.key("state").string_or_null(c.state);
  w.key("error").string_or_null(c.error);
  w.key("errorCode").string_or_null(c.error_code);
  w.key("errorDescription").string_or_null(c.error_description);
  w.end_object();
  return out;
}

std::string to_json(const LoopbackStart& start) {
  std::string out;
  velto_json::Writer(out)
      .begin_object()
      .key("port")
      .unsigned_integer(start.port)
      .key("state")
      .string(start.state)
      .end_object();
  return out;
}

std::optional<std::string> request_target(std::string_view request) {
  if (request.empty()) return std::nullopt;
  std::string_view line = request.substr(0, request.find('\n'));
  if (line.size() < request.size() && line.ends_with('\r')) line.remove_suffix(1);
  std::vector<std::string_view> pieces;
  std::size_t start = std::string_view::npos;
  velto_unicode::for_each_code_point(line, [&](char32_t cp, std::size_t at, std::size_t) {
    if (velto_unicode::is_white_space(cp)) {
      if (start != std::string_view::npos) pieces.push_back(line.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  });
  if (start != std::string_view::npos) pieces.push_back(line.substr(start));
  if (pieces.size() < 2) return std::nullopt;
  return std::string(pieces[1]);
}

OauthCallback parse_query(const std::optional<std::string>& target) {
  OauthCallback c;
  if (!target) return c;
  const std::size_t mark = target->find('?');
  if (mark == std::string::npos) return c;
  std::string_view query = std::string_view(*target).substr(mark + 1);
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;  // also the empty pieces
    const std::string_view key = piece.substr(0, eq);
    std::optional<std::string>* slot = key == "code"                ? &c.code
                                       : key == "state"             ? &c.state
                                       : key == "error"             ? &c.error
                                       : key == "error_code"        ? &c.error_code
                                       : key == "error_description" ? &c.error_description
                                                                    : nullptr;
    if (slot != nullptr) *slot = decode_value(piece.substr(eq + 1));
  }
  return c;
}

std::string render_page(const OauthCallback& c, std::string_view expected_state) {
  std::string heading, message;
  if (!c.error && c.code && c.state == expected_state) {
    heading = "✓ Signed in";
    message = "You can return to Velto.";
  } else {
    heading = "✗ Sign-in failed";
    const std::string detail = c.error_description ? *c.error_description
                               : c.error           ? *c.error
                                                   : std::string("Sign-in did not complete.");
    message = escape_html(detail) + " Return to Velto and try again.";
  }
  return fmt::format("{}{}</h2><p>{}</p></div>", kPageHead, heading, message);
}

std::string http_answer(std::string_view page) {
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: "
      "close\r\n\r\n{}",
      page.size(), page);
}

bool accepted(const OauthCallback& callback, std::string_view expected_state) {
  return callback.state && *callback.state == expected_state;
}

velto_base::Result<LoopbackStart> start(asio::any_io_executor executor, ListenerConfig config,
                                        std::span<const std::uint16_t> ports) {
  auto listener = std::make_shared<Listener>(executor, std::move(config), velto_base::uuid_v4());
  for (std::uint16_t port : ports) {
    boost::system::error_code ec;
    tcp::acceptor& acceptor = listener->acceptor;
    const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), port);
    acceptor.open(at.protocol(), ec);
    // Lets a port be taken again while the last sign-in's connections sit in TIME_WAIT; on Linux
    // two listeners still cannot share it.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(at, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      acceptor.close(ec);
      continue;
    }
    const tcp::endpoint bound = acceptor.local_endpoint(ec);
    if (ec) {
      acceptor.close(ec);
      continue;
    }
    LoopbackStart started{bound.port(), listener->state};
    {
      std::lock_guard lock(g_mutex);
      g_listeners.push_back(listener);
    }
    asio::co_spawn(listener->strand, serve(listener), [done = listener.get()](std::exception_ptr e) {
      forget(done);
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        VLOG_ERROR(kLogTarget, "sign-in listener failed: {}", ex.what());
      } catch (...) {
        VLOG_ERROR(kLogTarget, "sign-in listener failed");
      }
    });
    return started;
  }
  return velto_base::fail(std::string(kNoFreePort));
}

void close_all() {
  std::lock_guard lock(g_mutex);
  for (const auto& w : g_listeners)
    if (auto l = w.lock()) asio::post(l->strand, [l] { l->close(); });
}

std::size_t running() {
  std::lock_guard lock(g_mutex);
  return static_cast<std::size_t>(
      std::count_if(g_listeners.begin(), g_listeners.end(), [](const auto& w) { return !w.expired(); }));
}

}  // namespace app::oauth_loopback
