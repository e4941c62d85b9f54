#include "sidecar/test_server.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <stdexcept>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace sidecar_testing {

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// libcurl sends requests through a proxy named in the environment, even to 127.0.0.1; the
// tests' requests must never leave the loopback, so no proxy is in force in this binary.
class NoProxy : public ::testing::Environment {
 public:
  void SetUp() override {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      ::unsetenv(name);
  }
};
[[maybe_unused]] const ::testing::Environment* const kNoProxy =
    ::testing::AddGlobalTestEnvironment(new NoProxy);

std::string path_of(std::string_view target) {
  return std::string(target.substr(0, target.find('?')));
}

}  // namespace

Reply body_reply(std::string body, std::string content_type) {
  Reply r;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

Reply status_reply(int status, std::string body) {
  Reply r;
  r.status = status;
  r.content_type = "text/plain";
  r.body = std::move(body);
  return r;
}

Reply redirect_reply(std::string location, int status) {
  Reply r = status_reply(status);
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

struct HttpsServer::Impl {
  asio::io_context io;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::atomic<bool> stopping{false};
  std::thread accept_thread;
  mutable std::mutex mu;
  std::vector<std::thread> connections;
  std::map<std::string, Handler> routes;
  std::vector<Request> seen;

  void serve(tcp::socket socket) {
    boost::beast::error_code ec;
    boost::beast::ssl_stream<tcp::socket> stream(std::move(socket), tls);
    stream.handshake(ssl::stream_base::server, ec);
    if (ec) return;
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> req;
    http::read(stream, buffer, req, ec);
    if (ec) return;
    Request r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    for (const auto& h : req) {
      std::string name(h.name_string());
      for (char& c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers[name] = std::string(h.value());
    }
    Handler handler;
    {
      std::lock_guard lock(mu);
      seen.push_back(r);
      if (auto it = routes.find(path_of(r.target)); it != routes.end()) handler = it->second;
    }
    Reply reply = handler ? handler(r) : status_reply(404, "not found");
    http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
    if (!reply.content_type.empty()) res.set(http::field::content_type, reply.content_type);
    for (const auto& [name, value] : reply.headers)
      res.set(name, value);
    res.body() = reply.body;
    res.keep_alive(false);
    res.prepare_payload();
    http::write(stream, res, ec);
    stream.shutdown(ec);
  }
};

HttpsServer::HttpsServer(const velto_testing::TestCa& ca) : impl_(std::make_unique<Impl>()) {
  impl_->tls.use_certificate_chain(asio::buffer(ca.server_cert_pem));
  impl_->tls.use_private_key(asio::buffer(ca.server_key_pem), ssl::context::pem);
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

HttpsServer::~HttpsServer() {
  impl_->stopping = true;
  {
    // Wake the blocked accept.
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

std::string HttpsServer::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void HttpsServer::route(const std::string& path, Reply reply) {
  route(path, Handler([reply](const Request&) { return reply; }));
}

void HttpsServer::route(const std::string& path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[path] = std::move(handler);
}

int HttpsServer::hits(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  int n = 0;
  for (const auto& r : impl_->seen)
    if (path_of(r.target) == path) ++n;
  return n;
}

std::vector<Request> HttpsServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

}  // namespace sidecar_testing
