#pragma once

// The local API as a trading-platform add-on speaks it: one fill posted with the token.
#include <cstdint>
#include <string>

#include "http_client.hpp"

namespace app_test {

// POST of one fill to the local API with the token; the status, 0 when nothing answered.
inline int post_fill(std::uint16_t port, const std::string& token, const std::string& body) {
  return shell_test::http_request(
             port, "POST", "/v1/fills", "127.0.0.1:" + std::to_string(port),
             {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}}, body)
      .status;
}

}  // namespace app_test
