#include "sidecar/test_server.hpp"

#include <cctype>

#include "velto_testing/http_server.hpp"

namespace sidecar_testing {

namespace {

std::string path_of(std::string_view target) {
  return std::string(target.substr(0, target.find('?')));
}

Request from(const velto_testing::Request& seen) {
  Request r;
  r.method = seen.method;
  r.target = seen.target;
  for (const auto& [name, value] : seen.headers) {
    std::string lower = name;
    for (char& c : lower)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers[lower] = value;
  }
  return r;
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

// Routes by path on top of the shared local server.
struct HttpsServer::Impl {
  explicit Impl(const velto_testing::TestCa& ca) : server(ca) {}

  velto_testing::HttpServer server;
  mutable std::mutex mu;
  std::map<std::string, Handler> routes;
};

HttpsServer::HttpsServer(const velto_testing::TestCa& ca) : impl_(std::make_unique<Impl>(ca)) {
  port_ = impl_->server.port();
  impl_->server.answer([impl = impl_.get()](const velto_testing::Request& seen) {
    Request r = from(seen);
    Handler handler;
    {
      std::lock_guard lock(impl->mu);
      if (auto it = impl->routes.find(path_of(r.target)); it != impl->routes.end()) handler = it->second;
    }
    Reply reply = handler ? handler(r) : status_reply(404, "not found");
    velto_testing::Reply out;
    out.status = reply.status;
    if (!reply.content_type.empty()) out.headers.emplace_back("Content-Type", reply.content_type);
    for (auto& h : reply.headers)
      out.headers.push_back(h);
    out.body = std::move(reply.body);
    return out;
  });
}

HttpsServer::~HttpsServer() = default;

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
  int n = 0;
  for (const auto& r : impl_->server.requests())
    if (path_of(r.target) == path) ++n;
  return n;
}

std::vector<Request> HttpsServer::requests() const {
  std::vector<Request> out;
  for (const auto& r : impl_->server.requests())
    out.push_back(from(r));
  return out;
}

}  // namespace sidecar_testing
