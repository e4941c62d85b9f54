#include "velto_testing/http_server.hpp"

#include <stdlib.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace velto_testing {

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// libcurl would send even 127.0.0.1 requests through a proxy named in the environment; the
// tests' requests never leave the loopback.
class NoProxy : public ::testing::Environment {
 public:
  void SetUp() override {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      ::unsetenv(name);
  }
};
[[maybe_unused]] const ::testing::Environment* const kNoProxy =
    ::testing::AddGlobalTestEnvironment(new NoProxy);

}  // namespace

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequal(n, name)) return v;
  return std::nullopt;
}

struct HttpServer::Impl {
  asio::io_context io;
  std::optional<ssl::context> tls;
  tcp::acceptor acceptor{io};
  std::atomic<bool> stopping{false};
  std::thread accept_thread;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<std::thread> connections;
  std::set<int> open_fds;
  Handler handler;
  std::vector<Request> seen;

  // Sleeps up to `d`, or until the server ends; false when it ended.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    return !cv.wait_for(lock, d, [&] { return stopping.load(); });
  }

  template <class Stream>
  void serve_requests(Stream& stream) {
    boost::beast::flat_buffer buffer;
    for (;;) {
      boost::beast::error_code ec;
      http::request_parser<http::string_body> parser;
      parser.body_limit(64u << 20);
      http::read(stream, buffer, parser, ec);
      if (ec) return;
      auto& req = parser.get();
      Request r;
      r.method = std::string(req.method_string());
      r.target = std::string(req.target());
      for (const auto& h : req)
        r.headers.emplace_back(std::string(h.name_string()), std::string(h.value()));
      r.body = req.body();
      r.at = std::chrono::steady_clock::now();
      Handler h;
      {
        std::lock_guard lock(mu);
        seen.push_back(r);
        h = handler;
      }
      cv.notify_all();
      Reply reply = h ? h(r) : Reply::text(404, "not found");
      if (reply.delay.count() > 0 && !pause(reply.delay)) return;
      if (reply.action == Reply::Action::Close) return;
      if (reply.action == Reply::Action::Truncate || reply.action == Reply::Action::Paced) {
        const bool truncate = reply.action == Reply::Action::Truncate;
        std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " Answer\r\n";
        for (const auto& [name, value] : reply.headers)
          head += name + ": " + value + "\r\n";
        head += "Content-Length: " + std::to_string(reply.body.size() + (truncate ? 100 : 0)) + "\r\n";
        head += truncate ? "\r\n" + reply.body : "Connection: close\r\n\r\n";
        boost::asio::write(stream, boost::asio::buffer(head), ec);
        if (truncate) return;
        const std::size_t slice = std::max<std::size_t>(reply.slice, 1);
        for (std::size_t at = 0; !ec && at < reply.body.size(); at += slice) {
          if (at > 0 && !pause(reply.slice_pause)) return;
          boost::asio::write(
              stream, boost::asio::buffer(reply.body.data() + at, std::min(slice, reply.body.size() - at)),
              ec);
        }
        return;
      }
      if (reply.action == Reply::Action::Silent) {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return stopping.load(); });
        return;
      }
      http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
      for (const auto& [name, value] : reply.headers)
        res.set(name, value);
      res.body() = reply.body;
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      http::write(stream, res, ec);
      if (ec || !req.keep_alive()) return;
    }
  }

  void serve(tcp::socket socket) {
    int fd = socket.native_handle();
    {
      std::lock_guard lock(mu);
      if (stopping) return;
      open_fds.insert(fd);
    }
    if (tls) {
      boost::beast::ssl_stream<tcp::socket&> stream(socket, *tls);
      boost::beast::error_code ec;
      stream.handshake(ssl::stream_base::server, ec);
      if (!ec) serve_requests(stream);
    } else {
      serve_requests(socket);
    }
    {
      std::lock_guard lock(mu);
      open_fds.erase(fd);
    }
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }
};

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->accept_thread = std::thread([impl = impl_.get()] {
    while (!impl->stopping) {
      tcp::socket socket(impl->io);
      boost::system::error_code ec;
      impl->acceptor.accept(socket, ec);
      if (impl->stopping) break;
      if (ec) continue;
      std::lock_guard lock(impl->mu);
      impl->connections.emplace_back([impl, s = std::move(socket)]() mutable { impl->serve(std::move(s)); });
    }
  });
}

HttpServer::HttpServer(const velto_testing::TestCa& ca) : HttpServer() {
  impl_->tls.emplace(ssl::context::tls_server);
  impl_->tls->use_certificate_chain(asio::buffer(ca.server_cert_pem));
  impl_->tls->use_private_key(asio::buffer(ca.server_key_pem), ssl::context::pem);
}

HttpServer::~HttpServer() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    for (int fd : impl_->open_fds)
      ::shutdown(fd, SHUT_RDWR);  // wakes connections blocked in a read
  }
  impl_->cv.notify_all();
  {
    boost::system::error_code ec;
    tcp::socket poke(impl_->io);
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
  }
  impl_->accept_thread.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mu);
    threads.swap(impl_->connections);
  }
  for (auto& t : threads)
    t.join();
}

std::string HttpServer::base_url() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void HttpServer::answer(Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handler = std::move(handler);
}

void HttpServer::answer_all(Reply reply) {
  answer([reply](const Request&) { return reply; });
}

std::vector<Request> HttpServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

std::size_t HttpServer::count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen.size();
}

bool HttpServer::wait_for(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->seen.size() >= n; });
}

}  // namespace velto_testing
