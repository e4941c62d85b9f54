#pragma once

// The sidecar tests' view of the shared local HTTPS server: answers routed by path, headers by
// lower-case name.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qz_core/sidecar/http.hpp"
#include "velto_testing/test_ca.hpp"

namespace sidecar_testing {

struct Request {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
};

struct Reply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

Reply body_reply(std::string body, std::string content_type = "application/json");
Reply status_reply(int status, std::string body = {});
Reply redirect_reply(std::string location, int status = 302);

// A client that trusts the test CA: 5 s to connect, `total` for a whole request, bodies up to
// `max_body_bytes`.
inline qz_core::sidecar::HttpSettings client_settings(const velto_testing::TestCa& ca,
                                                      std::chrono::milliseconds total,
                                                      std::uint64_t max_body_bytes = 1 << 20) {
  qz_core::sidecar::HttpSettings s;
  s.connect_timeout = std::chrono::seconds(5);
  s.total_timeout = total;
  s.max_body_bytes = max_body_bytes;
  s.ca_file = ca.ca_file;
  return s;
}

// Answers on the shared server's threads; a path without a route gets 404.
class HttpsServer {
 public:
  using Handler = std::function<Reply(const Request&)>;

  explicit HttpsServer(const velto_testing::TestCa& ca);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:{port}{path}"
  std::string url(std::string_view path) const;

  void route(const std::string& path, Reply reply);
  void route(const std::string& path, Handler handler);

  // Requests seen for a path (the target without its query).
  int hits(const std::string& path) const;
  std::vector<Request> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace sidecar_testing
