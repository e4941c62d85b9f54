#pragma once

// The connector's blocking HTTP client (libcurl): one whole request per call, bounded by a time
// limit, no redirects followed, nothing sent through a proxy for a loopback host. Callers run it
// on the blocking pool, never on the tasks' threads.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "velto_base/error.hpp"

namespace tradovate_connector::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Options {
  // A PEM file of authorities trusted besides the system's store (test builds' CA).
  std::optional<std::filesystem::path> extra_ca_file;
  // Connection set-up (name look-up, TCP and TLS); none: curl's own.
  std::optional<std::chrono::milliseconds> connect_limit;
};

struct Response {
  long status = 0;
  std::string content_type;  // empty when the server sent none
  std::string body;          // raw bytes
  // Set when the status arrived but the body broke off (or the time limit passed while reading it).
  std::optional<std::string> body_error;
};

class Client {
 public:
  explicit Client(Options options = {});

  // The response whenever a status line arrived, whatever its code; an error with the client's
  // text when none did (connection refused, TLS failure, time limit).
  velto_base::Result<Response> request(std::string_view method, std::string_view url, const Headers& headers,
                                       std::optional<std::string_view> body,
                                       std::chrono::nanoseconds limit) const;

  const Options& options() const { return options_; }

 private:
  Options options_;
};

// Runs one request of `client` on the blocking pool's executor and resumes the caller on its own.
boost::asio::awaitable<velto_base::Result<Response>> request_on(
    boost::asio::any_io_executor blocking, std::shared_ptr<const Client> client, std::string method,
    std::string url, Headers headers, std::optional<std::string> body, std::chrono::nanoseconds limit);

// The body as text: the byte-order mark (UTF-8, UTF-16LE, UTF-16BE) decides and is dropped, else
// the Content-Type's charset parameter, else UTF-8; bytes that do not decode become U+FFFD.
std::string body_text(const Response& response);

// The standard reason phrase of a status ("Not Found"), or "<unknown status code>".
std::string_view reason_phrase(long status);

}  // namespace tradovate_connector::http
