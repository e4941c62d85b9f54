#pragma once

// The connector's access token: the stored Tradovate tokens in memory, refreshed through Velto's
// bridge when they are within 15 minutes of expiry (or declared invalid), the refreshed tokens
// written back to the credential store.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "tradovate/bridge.hpp"
#include "tradovate/tokens.hpp"
#include "tradovate_connector/http/client.hpp"
#include "tradovate_connector/types.hpp"

namespace app::tradovate {

using tradovate_connector::TokenError;

inline constexpr std::string_view kRefreshPath = "/tradovate/oauth/refresh";
// A token this close to its expiry is refreshed before it is handed out.
inline constexpr std::int64_t kRefreshAheadSeconds = 900;

struct TokenProviderConfig {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{30'000};
  // Authorities trusted besides the system's store (test builds' CA).
  std::optional<std::filesystem::path> extra_ca_file = bridge_extra_ca_file();
  // Unix seconds now; the system clock when empty.
  std::function<std::int64_t()> now;
  VeltoTokenSlot* slot = &VELTO_ACCESS_TOKEN;
};

class TokenProvider final : public tradovate_connector::TokenSource {
 public:
  // `blocking` runs the refresh request and the credential-store write.
  TokenProvider(boost::asio::any_io_executor blocking, OauthTokens tokens, TokenProviderConfig config);

  boost::asio::awaitable<std::expected<std::string, TokenError>> access_token() override;
  // The next access_token refreshes (expiry set to the epoch); nothing is stored.
  boost::asio::awaitable<void> invalidate() override;

 private:
  class Held;
  boost::asio::awaitable<Held> lock();
  boost::asio::awaitable<std::expected<std::string, TokenError>> refresh();
  std::int64_t now() const;

  boost::asio::any_io_executor blocking_;
  TokenProviderConfig config_;
  std::shared_ptr<const tradovate_connector::http::Client> client_;
  // One holder at a time, across a whole refresh: a full channel of one slot.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> lock_;
  OauthTokens tokens_;  // only under the lock
};

std::shared_ptr<TokenProvider> new_token_provider(OauthTokens tokens, boost::asio::any_io_executor blocking,
                                                  TokenProviderConfig config = {});

}  // namespace app::tradovate
