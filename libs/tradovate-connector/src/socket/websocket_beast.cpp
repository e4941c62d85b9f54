// The WebSocket client on Boost.Beast, over Asio TCP and OpenSSL.

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <type_traits>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "tradovate_connector/socket/websocket.hpp"

namespace tradovate_connector::socket {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using velto_base::fail;
using velto_base::Result;
using Plain = ws::stream<beast::tcp_stream>;
using Secure = ws::stream<beast::ssl_stream<beast::tcp_stream>>;
using ConnectResult = Result<std::unique_ptr<WebSocket>>;

constexpr auto kAwait = asio::use_awaitable;

// The built-in roots, read once per process; each context takes references of its own.
struct Roots {
  Roots() {
    std::string_view pem = builtin_roots_pem();
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) return;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr))
      certs.push_back(cert);
    BIO_free(bio);
    ERR_clear_error();  // the end of the bundle reads as an error
  }
  ~Roots() {
    for (X509* cert : certs)
      X509_free(cert);
  }
  std::vector<X509*> certs;
};

const std::vector<X509*>& builtin_roots() {
  static const Roots roots;
  return roots.certs;
}

Result<std::shared_ptr<ssl::context>> tls_context(const Options& options) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx->native_handle());
  for (X509* cert : builtin_roots())
    X509_STORE_add_cert(store, cert);  // takes a reference of its own
  ERR_clear_error();                   // a root listed twice is refused, harmlessly
  if (options.extra_ca_file) {
    beast::error_code ec;
    ctx->load_verify_file(options.extra_ca_file->string(), ec);
    if (ec) return fail("load CA file " + options.extra_ca_file->string() + ": " + ec.message());
  }
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

// One socket, shared by the attempt or the connection and its reader.
template <class WS>
struct Link {
  Link(const asio::any_io_executor& ex, std::shared_ptr<ssl::context> context) : tls(std::move(context)) {
    if constexpr (std::is_same_v<WS, Secure>) {
      ws.emplace(ex, *tls);
    } else {
      ws.emplace(ex);
    }
  }
  // Closes the TCP socket: every pending operation completes with an error.
  void drop() {
    if (dropped) return;
    dropped = true;
    beast::error_code ec;
    beast::get_lowest_layer(*ws).socket().close(ec);
  }

  std::shared_ptr<ssl::context> tls;  // outlives the stream
  std::optional<WS> ws;
  bool dropped = false;
  // Set when the peer's close frame arrived: Beast's reply and teardown can still fail if the peer
  // hangs up at once, and the read then ends with that error instead of `closed`.
  bool close_received = false;
};

std::string step_error(std::string_view step, const beast::error_code& ec) {
  return std::string(step) + ": " + ec.message();
}

template <class WS>
asio::awaitable<void> read_loop(std::shared_ptr<Link<WS>> link, runtime::QueueSender<Inbound> out) {
  beast::flat_buffer buffer;
  for (;;) {
    beast::error_code ec;
    co_await link->ws->async_read(buffer, asio::redirect_error(kAwait, ec));
    if (ec) {
      if (link->dropped) break;  // the connection was let go; nobody reads any more
      Inbound end;
      if (ec == ws::error::closed || link->close_received) {
        end.kind = Inbound::Kind::Close;
        const ws::close_reason& why = link->ws->reason();
        if (why.code != ws::close_code::none)
          end.close_reason = std::string(why.reason.data(), why.reason.size());
      } else if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
        end.kind = Inbound::Kind::Ended;
      } else {
        end.kind = Inbound::Kind::Error;
        end.data = ec.message();
      }
      out.send(std::move(end));
      break;
    }
    Inbound in;
    in.kind = link->ws->got_text() ? Inbound::Kind::Text : Inbound::Kind::Binary;
    in.data = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    out.send(std::move(in));
  }
  link->ws->control_callback();  // lets its copy of the sender go
}

// The end of a close handshake, for the close() that waits on it.
struct CloseDone {
  explicit CloseDone(const asio::any_io_executor& ex) : wake(ex) {}
  runtime::Waker wake;
  std::atomic<bool> finished{false};
};

template <class WS>
asio::awaitable<void> close_handshake(std::shared_ptr<Link<WS>> link, std::shared_ptr<CloseDone> done) {
  beast::error_code ec;
  co_await link->ws->async_close(ws::close_reason{}, asio::redirect_error(kAwait, ec));
  done->finished = true;
  done->wake.notify();
}

template <class WS>
class Connection final : public WebSocket {
 public:
  Connection(std::shared_ptr<Link<WS>> link, runtime::QueueReceiver<Inbound> inbound,
             std::chrono::nanoseconds close_limit)
      : link_(std::move(link)), inbound_(std::move(inbound)), close_limit_(close_limit) {}
  // The drop runs on the socket's executor: a connection let go from another thread must not
  // close the socket under a read in progress there.
  ~Connection() override {
    asio::dispatch(link_->ws->get_executor(), [link = link_] { link->drop(); });
  }

  runtime::QueueReceiver<Inbound>& inbound() override { return inbound_; }
  void drop() override { link_->drop(); }

  asio::awaitable<velto_base::Status> send_text(std::string text) override {
    std::shared_ptr<Link<WS>> link = link_;
    if (link->dropped) co_return fail("send: connection closed");
    beast::error_code ec;
    link->ws->text(true);
    co_await link->ws->async_write(asio::buffer(text), asio::redirect_error(kAwait, ec));
    if (ec) co_return fail(step_error("send", ec));
    co_return velto_base::Status{};
  }

  asio::awaitable<void> close() override {
    std::shared_ptr<Link<WS>> link = link_;
    if (link->dropped) co_return;
    // The close handshake runs on its own: a server that never answers it gets the TCP connection
    // closed under it at the limit, and the caller goes on then even if the handshake has not
    // noticed yet (under load it was seen to outlive the drop).
    auto here = co_await asio::this_coro::executor;
    auto done = std::make_shared<CloseDone>(here);
    asio::co_spawn(here, close_handshake<WS>(link, done), asio::detached);
    asio::steady_timer limit(here);
    limit.expires_after(close_limit_);
    while (!done->finished) {
      if (std::chrono::steady_clock::now() >= limit.expiry()) break;
      co_await (done->wake.wait() || limit.async_wait(asio::use_awaitable));
    }
    if (!done->finished) link->drop();
  }

 private:
  std::shared_ptr<Link<WS>> link_;
  runtime::QueueReceiver<Inbound> inbound_;
  std::chrono::nanoseconds close_limit_;
};

template <class WS>
struct AttemptState {
  AttemptState(const asio::any_io_executor& ex, Url u, Options o, std::shared_ptr<ssl::context> tls,
               runtime::QueueSender<ConnectResult> tx)
      : link(std::make_shared<Link<WS>>(ex, std::move(tls))),
        resolver(ex),
        url(std::move(u)),
        options(std::move(o)),
        out(std::move(tx)) {}
  std::shared_ptr<Link<WS>> link;
  tcp::resolver resolver;
  Url url;
  Options options;
  runtime::QueueSender<ConnectResult> out;
  bool finished = false;
  bool abandoned = false;
};

template <class WS>
asio::awaitable<ConnectResult> connect_steps(std::shared_ptr<AttemptState<WS>> st) {
  beast::error_code ec;
  auto addresses =
      co_await st->resolver.async_resolve(st->url.host, st->url.port, asio::redirect_error(kAwait, ec));
  if (ec) co_return fail(step_error("resolve " + st->url.host, ec));
  if (st->abandoned) co_return fail("abandoned");
  WS& stream = *st->link->ws;
  co_await beast::get_lowest_layer(stream).async_connect(addresses, asio::redirect_error(kAwait, ec));
  if (ec) co_return fail(step_error("tcp connect", ec));
  if constexpr (std::is_same_v<WS, Secure>) {
    auto& tls = stream.next_layer();
    beast::error_code not_address;
    asio::ip::make_address(st->url.host, not_address);
    // Server names go in the hello; an address literal has none to send.
    if (not_address && !SSL_set_tlsext_host_name(tls.native_handle(), st->url.host.c_str()))
      co_return fail("tls: cannot set the server name " + st->url.host);
    tls.set_verify_callback(ssl::host_name_verification(st->url.host));
    co_await tls.async_handshake(ssl::stream_base::client, asio::redirect_error(kAwait, ec));
    if (ec) co_return fail(step_error("tls handshake", ec));
  }
  stream.read_message_max(st->options.read_limit);
  co_await stream.async_handshake(st->url.host_header(), st->url.target, asio::redirect_error(kAwait, ec));
  if (ec) co_return fail(step_error("websocket upgrade", ec));

  auto [tx, rx] = runtime::make_queue<Inbound>();
  // Pings and pongs are inbound items too: they keep a session alive.
  // The link owns the stream that holds this callback, so the plain pointer outlives every call.
  stream.control_callback([tx = tx, link = st->link.get()](ws::frame_type kind, beast::string_view) mutable {
    if (kind == ws::frame_type::ping) tx.send(Inbound{Inbound::Kind::Ping, {}, std::nullopt});
    if (kind == ws::frame_type::pong) tx.send(Inbound{Inbound::Kind::Pong, {}, std::nullopt});
    if (kind == ws::frame_type::close) link->close_received = true;
  });
  // Apart from the co_spawn call: g++ 12 destroys the temporaries of an expression holding a
  // co_await twice.
  auto here = co_await asio::this_coro::executor;
  asio::co_spawn(here, read_loop<WS>(st->link, std::move(tx)), asio::detached);
  co_return std::make_unique<Connection<WS>>(st->link, std::move(rx), st->options.close_limit);
}

template <class WS>
asio::awaitable<void> run_attempt(std::shared_ptr<AttemptState<WS>> st) {
  ConnectResult result = co_await connect_steps(st);
  st->finished = true;
  st->out.send(std::move(result));
}

template <class WS>
class Attempt final : public Connecting {
 public:
  Attempt(std::shared_ptr<AttemptState<WS>> st, runtime::QueueReceiver<ConnectResult> rx)
      : st_(std::move(st)), result_(std::move(rx)) {}
  ~Attempt() override {
    if (st_->finished) return;
    st_->abandoned = true;
    st_->resolver.cancel();
    st_->link->drop();
  }
  runtime::QueueReceiver<ConnectResult>& result() override { return result_; }

 private:
  std::shared_ptr<AttemptState<WS>> st_;
  runtime::QueueReceiver<ConnectResult> result_;
};

template <class WS>
std::unique_ptr<Connecting> start(const asio::any_io_executor& ex, Url url, Options options,
                                  std::shared_ptr<ssl::context> tls) {
  auto [tx, rx] = runtime::make_queue<ConnectResult>();
  auto st = std::make_shared<AttemptState<WS>>(ex, std::move(url), std::move(options), std::move(tls),
                                               std::move(tx));
  auto attempt = std::make_unique<Attempt<WS>>(st, std::move(rx));
  asio::co_spawn(ex, run_attempt<WS>(std::move(st)), asio::detached);
  return attempt;
}

}  // namespace

Result<std::unique_ptr<Connecting>> open_websocket(asio::any_io_executor ex, std::string_view url_text,
                                                   Options options) {
  auto url = parse_url(url_text);
  if (!url) return fail(url.error());
  if (!url->tls) return start<Plain>(ex, std::move(*url), std::move(options), nullptr);
  auto tls = tls_context(options);
  if (!tls) return fail(tls.error());
  return start<Secure>(ex, std::move(*url), std::move(options), std::move(*tls));
}

}  // namespace tradovate_connector::socket
