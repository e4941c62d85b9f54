#pragma once

// A scriptable HTTP or HTTPS server on 127.0.0.1 that records every request: the stand-in for
// the local ingest API, the platform's REST API, the intake and the sidecar download host.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velto_testing/test_ca.hpp"

namespace velto_testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;                        // as sent: path and query
  Headers headers;                           // in the order sent
  std::string body;                          // the bytes
  std::chrono::steady_clock::time_point at;  // when the request had been read whole

  std::string path() const { return target.substr(0, target.find('?')); }
  // The value of a header, its name matched without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

struct Reply {
  enum class Action { Answer, Silent, Close, Truncate, Paced };
  int status = 200;
  Headers headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // before the answer
  Action action = Action::Answer;
  std::size_t slice = 0;                     // paced: the bytes sent at a time
  std::chrono::milliseconds slice_pause{0};  // paced: the wait between two slices

  static Reply json(int status, std::string body) {
    return Reply{status, {{"Content-Type", "application/json"}}, std::move(body)};
  }
  static Reply text(int status, std::string body, std::string content_type = "text/plain") {
    return Reply{status, {{"Content-Type", std::move(content_type)}}, std::move(body)};
  }
  // Reads the request and never answers (until the server ends).
  static Reply silent() { return Reply{200, {}, {}, {}, Action::Silent}; }
  // Reads the request and closes the connection without an answer.
  static Reply close() { return Reply{200, {}, {}, {}, Action::Close}; }
  // Sends the status and headers with a Content-Length beyond the body, then closes: a body that
  // breaks off.
  static Reply truncated(int status, std::string body) {
    return Reply{status, {{"Content-Type", "application/json"}}, std::move(body), {}, Action::Truncate};
  }
  // The whole body with its Content-Length, sent `slice` bytes at a time with `pause` between
  // them, then the connection closed: a download that takes a while.
  static Reply paced(int status, std::string body, std::size_t slice, std::chrono::milliseconds pause,
                     std::string content_type = "application/octet-stream") {
    return Reply{
        status, {{"Content-Type", std::move(content_type)}}, std::move(body), {}, Action::Paced, slice,
        pause};
  }
};

class HttpServer {
 public:
  using Handler = std::function<Reply(const Request&)>;

  HttpServer();                                          // plain HTTP
  explicit HttpServer(const velto_testing::TestCa& ca);  // HTTPS with the test CA's server certificate
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // "http://127.0.0.1:{port}" (or https).
  std::string base_url() const;
  std::uint16_t port() const { return port_; }

  // Every request is answered by the handler (404 until one is given).
  void answer(Handler handler);
  void answer_all(Reply reply);

  std::vector<Request> requests() const;
  std::size_t count() const;
  // Waits until at least n requests have been read; false at the time-out.
  bool wait_for(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace velto_testing
