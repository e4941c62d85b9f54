#pragma once

// Posting payloads to the local ingest API, as a platform sidecar does. Logs go to
// "tradovate_connector::queue".

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tradovate_connector/http/client.hpp"
#include "tradovate_connector/types.hpp"

namespace tradovate_connector::queue {

inline constexpr std::string_view kSidecarIdentity = "tradovate/1.0.0";
// How much of an answer's body the debug log shows, in characters.
inline constexpr std::size_t kLoggedBodyChars = 400;

// The client of one connector run: the base URL and token of sidecar.json, never changed during
// the run, and the executor of the blocking pool on which its requests run.
class IngestClient {
 public:
  IngestClient(std::string base_url, std::string token, boost::asio::any_io_executor blocking,
               std::chrono::nanoseconds limit = std::chrono::seconds(10), http::Options options = {});

  const std::string& base_url() const { return base_url_; }
  std::chrono::nanoseconds limit() const { return limit_; }

 private:
  friend boost::asio::awaitable<DeliveryOutcome> post_payload(const IngestClient&, std::string_view,
                                                              std::string_view, std::chrono::nanoseconds);
  std::string base_url_;
  std::string token_;  // never logged
  boost::asio::any_io_executor blocking_;
  std::chrono::nanoseconds limit_;
  std::shared_ptr<const http::Client> http_;
};

// One POST of a JSON body to base URL + path, the request bounded by `limit`; never fails in
// any other way than by its outcome.
boost::asio::awaitable<DeliveryOutcome> post_payload(const IngestClient& client, std::string_view path,
                                                     std::string_view body, std::chrono::nanoseconds limit);
inline boost::asio::awaitable<DeliveryOutcome> post_payload(const IngestClient& client, std::string_view path,
                                                            std::string_view body) {
  return post_payload(client, path, body, client.limit());
}

// Delivered when the body is a JSON object whose "status" is "accepted" or "reconciled", whatever
// the code; else 401 and codes outside 400-499 are RetryLater; else Rejected with the body.
DeliveryOutcome classify_response(std::uint16_t status, std::string_view body);

// What the response log shows of a body: the token rule applied, then the first 400 characters.
std::string logged_body(std::string_view body);

}  // namespace tradovate_connector::queue
