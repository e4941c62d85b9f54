#include "fakes/ws_server.hpp"

#include <charconv>
#include <deque>
#include <thread>
#include <type_traits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace fakes {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ws = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Plain = ws::stream<beast::tcp_stream>;
using Secure = ws::stream<beast::ssl_stream<beast::tcp_stream>>;
constexpr auto kAwait = asio::use_awaitable;

}  // namespace

struct PlatformImpl {
  std::optional<ssl::context> tls;  // outlives the io_context and the streams it destroys
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::vector<tcp::socket> stalled;  // server thread only
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::function<void(Peer&)> on_connect;
  std::function<void(Peer&, const std::string&)> on_frame;
  bool stall = false;
  std::size_t accepted = 0;
  std::vector<std::shared_ptr<Peer>> peers;
  std::thread thread;

  static void mark_ended(Peer& p, std::optional<bool> close_empty) {
    {
      std::lock_guard lock(p.mu_);
      p.ended_ = true;
      if (close_empty) p.client_close_empty_ = close_empty;
    }
    p.cv_.notify_all();
  }
  static void record(Peer& p, std::string text) {
    {
      std::lock_guard lock(p.mu_);
      p.frames_.push_back(ClientFrame{std::move(text), std::chrono::steady_clock::now()});
    }
    p.cv_.notify_all();
  }
  static void set_perform(Peer& p, std::function<void(Peer::Action)> f) { p.perform_ = std::move(f); }
  using Action = Peer::Action;
};

namespace {

// A server's close frame (unmasked) with its code and reason.
std::string close_frame(std::uint16_t code, std::string_view reason) {
  std::string frame;
  frame.push_back(static_cast<char>(0x88));
  frame.push_back(static_cast<char>(2 + reason.size()));  // reasons stay under 124 bytes
  frame.push_back(static_cast<char>(code >> 8));
  frame.push_back(static_cast<char>(code & 0xff));
  frame.append(reason);
  return frame;
}

// The server side of one connection's writes, one at a time in the order asked.
template <class WS>
struct Writer {
  explicit Writer(std::shared_ptr<WS> s) : stream(std::move(s)) {}
  std::shared_ptr<WS> stream;
  std::deque<PlatformImpl::Action> queue;
  bool writing = false;
};

template <class WS>
asio::awaitable<void> write_loop(std::shared_ptr<Writer<WS>> w) {
  using Kind = PlatformImpl::Action::Kind;
  while (!w->queue.empty()) {
    PlatformImpl::Action a = std::move(w->queue.front());
    w->queue.pop_front();
    beast::error_code ec;
    WS& s = *w->stream;
    switch (a.kind) {
      case Kind::Text:
        s.text(true);
        co_await s.async_write(asio::buffer(a.data), asio::redirect_error(kAwait, ec));
        break;
      case Kind::Binary:
        s.binary(true);
        co_await s.async_write(asio::buffer(a.data), asio::redirect_error(kAwait, ec));
        s.text(true);
        break;
      case Kind::Ping:
        co_await s.async_ping({}, asio::redirect_error(kAwait, ec));
        break;
      case Kind::Close: {
        ws::close_reason why;
        if (a.reason) why = ws::close_reason(static_cast<ws::close_code>(a.reason->first), a.reason->second);
        co_await s.async_close(why, asio::redirect_error(kAwait, ec));
        break;
      }
      case Kind::CloseAndHangUp: {
        // Written under Beast, which would wait for the client's close before letting go.
        std::string frame = close_frame(a.reason->first, a.reason->second);
        co_await asio::async_write(s.next_layer(), asio::buffer(frame), asio::redirect_error(kAwait, ec));
        beast::get_lowest_layer(s).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(s).socket().close(ec);
        break;
      }
      case Kind::Drop:
        beast::get_lowest_layer(s).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(s).socket().close(ec);
        break;
    }
  }
  w->writing = false;
}

template <class WS>
void enqueue(std::shared_ptr<Writer<WS>> w, PlatformImpl::Action a) {
  w->queue.push_back(std::move(a));
  if (w->writing) return;
  w->writing = true;
  asio::co_spawn(w->stream->get_executor(), write_loop<WS>(w), asio::detached);
}

template <class WS>
asio::awaitable<void> serve(PlatformImpl* impl, std::shared_ptr<WS> stream) {
  beast::error_code ec;
  if constexpr (std::is_same_v<WS, Secure>) {
    co_await stream->next_layer().async_handshake(ssl::stream_base::server, asio::redirect_error(kAwait, ec));
    if (ec) co_return;
  }
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  co_await http::async_read(stream->next_layer(), buffer, req, asio::redirect_error(kAwait, ec));
  if (ec) co_return;
  auto peer = std::make_shared<Peer>();
  peer->target = std::string(req.target());
  for (const auto& h : req)
    peer->headers.emplace_back(std::string(h.name_string()), std::string(h.value()));
  auto writer = std::make_shared<Writer<WS>>(stream);
  asio::io_context* io = &impl->io;
  PlatformImpl::set_perform(*peer, [io, writer](PlatformImpl::Action a) {
    asio::post(*io, [io, writer, a = std::move(a)]() mutable {
      if (a.delay.count() == 0) return enqueue<WS>(writer, std::move(a));
      auto timer = std::make_shared<asio::steady_timer>(*io, a.delay);
      a.delay = {};
      timer->async_wait([timer, writer, a = std::move(a)](const beast::error_code& ec) mutable {
        if (!ec) enqueue<WS>(writer, std::move(a));
      });
    });
  });
  co_await stream->async_accept(req, asio::redirect_error(kAwait, ec));
  if (ec) co_return;
  peer->upgraded_at = std::chrono::steady_clock::now();
  std::function<void(Peer&)> on_connect;
  {
    std::lock_guard lock(impl->mu);
    impl->peers.push_back(peer);
    on_connect = impl->on_connect;
  }
  impl->cv.notify_all();
  if (on_connect) on_connect(*peer);

  beast::flat_buffer frames;
  for (;;) {
    co_await stream->async_read(frames, asio::redirect_error(kAwait, ec));
    if (ec) {
      std::optional<bool> close_empty;
      if (ec == ws::error::closed) close_empty = stream->reason().code == ws::close_code::none;
      PlatformImpl::mark_ended(*peer, close_empty);
      co_return;
    }
    if (!stream->got_text()) {
      frames.consume(frames.size());
      continue;
    }
    std::string text = beast::buffers_to_string(frames.data());
    frames.consume(frames.size());
    PlatformImpl::record(*peer, text);
    std::function<void(Peer&, const std::string&)> on_frame;
    {
      std::lock_guard lock(impl->mu);
      on_frame = impl->on_frame;
    }
    if (on_frame) on_frame(*peer, text);
  }
}

asio::awaitable<void> accept_loop(PlatformImpl* impl) {
  for (;;) {
    beast::error_code ec;
    tcp::socket socket = co_await impl->acceptor.async_accept(asio::redirect_error(kAwait, ec));
    if (ec) co_return;
    bool stall;
    {
      std::lock_guard lock(impl->mu);
      ++impl->accepted;
      stall = impl->stall;
    }
    impl->cv.notify_all();
    if (stall) {
      impl->stalled.push_back(std::move(socket));
      continue;
    }
    if (impl->tls) {
      asio::co_spawn(impl->io, serve<Secure>(impl, std::make_shared<Secure>(std::move(socket), *impl->tls)),
                     asio::detached);
    } else {
      asio::co_spawn(impl->io, serve<Plain>(impl, std::make_shared<Plain>(std::move(socket))),
                     asio::detached);
    }
  }
}

}  // namespace

void Peer::act(Action a) {
  if (perform_) perform_(std::move(a));
}
void Peer::send(std::string text) {
  act(Action{Action::Kind::Text, std::move(text), std::nullopt});
}
void Peer::send_later(std::chrono::milliseconds delay, std::string text) {
  act(Action{Action::Kind::Text, std::move(text), std::nullopt, delay});
}
void Peer::send_binary(std::string data) {
  act(Action{Action::Kind::Binary, std::move(data), std::nullopt});
}
void Peer::ping() {
  act(Action{Action::Kind::Ping, {}, std::nullopt});
}
void Peer::close() {
  act(Action{Action::Kind::Close, {}, std::nullopt});
}
void Peer::close(std::uint16_t code, std::string reason) {
  act(Action{Action::Kind::Close, {}, std::make_pair(code, std::move(reason))});
}
void Peer::close_and_hang_up(std::uint16_t code, std::string reason) {
  act(Action{Action::Kind::CloseAndHangUp, {}, std::make_pair(code, std::move(reason))});
}
void Peer::drop() {
  act(Action{Action::Kind::Drop, {}, std::nullopt});
}

template <class Pred>
bool Peer::wait(std::chrono::milliseconds limit, Pred pred) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, pred);
}

std::vector<ClientFrame> Peer::frames() const {
  std::lock_guard lock(mu_);
  return frames_;
}
std::vector<std::string> Peer::texts() const {
  std::vector<std::string> out;
  for (auto& f : frames())
    out.push_back(f.text);
  return out;
}
bool Peer::wait_for_frames(std::size_t n, std::chrono::milliseconds limit) const {
  return wait(limit, [&] { return frames_.size() >= n; });
}
std::optional<ClientFrame> Peer::wait_for_frame(std::string_view prefix,
                                                std::chrono::milliseconds limit) const {
  std::optional<ClientFrame> found;
  wait(limit, [&] {
    for (const auto& f : frames_)
      if (f.text.starts_with(prefix)) {
        found = f;
        return true;
      }
    return false;
  });
  return found;
}
bool Peer::wait_for_end(std::chrono::milliseconds limit) const {
  return wait(limit, [&] { return ended_; });
}
std::optional<bool> Peer::client_close_was_empty() const {
  std::lock_guard lock(mu_);
  return client_close_empty_;
}

FakePlatform::FakePlatform() : FakePlatform(nullptr) {}

FakePlatform::FakePlatform(const velto_testing::TestCa& ca) : FakePlatform(&ca) {}

FakePlatform::FakePlatform(const velto_testing::TestCa* ca) : impl_(std::make_unique<PlatformImpl>()) {
  if (ca != nullptr) {
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(ca->server_cert_pem));
    impl_->tls->use_private_key(asio::buffer(ca->server_key_pem), ssl::context::pem);
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->io, accept_loop(impl_.get()), asio::detached);
  impl_->thread = std::thread([io = &impl_->io] { io->run(); });
}

FakePlatform::~FakePlatform() {
  impl_->io.stop();
  impl_->thread.join();
}

std::string FakePlatform::url() const {
  return std::string(impl_->tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port()) + "/v1/websocket";
}

std::uint16_t FakePlatform::port() const {
  return impl_->acceptor.local_endpoint().port();
}

void FakePlatform::on_connect(std::function<void(Peer&)> handler) {
  std::lock_guard lock(impl_->mu);
  impl_->on_connect = std::move(handler);
}

void FakePlatform::on_frame(std::function<void(Peer&, const std::string&)> handler) {
  std::lock_guard lock(impl_->mu);
  impl_->on_frame = std::move(handler);
}

void FakePlatform::stall(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->stall = on;
}

std::size_t FakePlatform::accepted() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

std::size_t FakePlatform::upgraded() const {
  std::lock_guard lock(impl_->mu);
  return impl_->peers.size();
}

std::shared_ptr<Peer> FakePlatform::peer(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  if (!impl_->cv.wait_for(lock, limit, [&] { return impl_->peers.size() > n; })) return nullptr;
  return impl_->peers[n];
}

std::optional<std::uint64_t> request_id(std::string_view frame) {
  auto first = frame.find('\n');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = frame.find('\n', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::uint64_t id = 0;
  auto digits = frame.substr(first + 1, second - first - 1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return id;
}

std::string_view request_endpoint(std::string_view frame) {
  return frame.substr(0, frame.find('\n'));
}

std::string_view request_body(std::string_view frame) {
  auto blank = frame.find("\n\n");
  return blank == std::string_view::npos ? std::string_view() : frame.substr(blank + 2);
}

}  // namespace fakes
