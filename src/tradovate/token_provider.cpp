#include "tradovate/token_provider.hpp"

#include <limits>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "velto_json/value.hpp"
#include "velto_json/writer.hpp"
#include "velto_log/log.hpp"

namespace app::tradovate {

namespace asio = boost::asio;
namespace http = tradovate_connector::http;
namespace vj = velto_json;

namespace {
constexpr const char* kLogTarget = "app_lib::tradovate";

TokenError transient(std::string text) {
  return TokenError{TokenError::Kind::Transient, std::move(text), {}};
}
TokenError terminal(std::string text) {
  return TokenError{TokenError::Kind::Terminal, std::move(text), {}};
}

bool refresh_due(const OauthTokens& tokens, std::int64_t now) {
  if (!tokens.expires_at) return false;
  std::int64_t due = 0;
  // Near the smallest expiry the difference saturates: the refresh is due.
  if (__builtin_sub_overflow(*tokens.expires_at, kRefreshAheadSeconds, &due)) return true;
  return now >= due;
}

// A coroutine of its own, not a capturing lambda: its arguments live in its frame.
asio::awaitable<velto_base::Result<bool>> store_on_pool(OauthTokens tokens, std::uint64_t generation) {
  co_return save_tokens_for(tokens, generation);
}

std::string expiry_text(const std::optional<std::int64_t>& at) {
  return at ? fmt::to_string(*at) : std::string("None");
}
}  // namespace

class TokenProvider::Held {
 public:
  explicit Held(TokenProvider* owner) : owner_(owner) {}
  Held(Held&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
  Held& operator=(Held&&) = delete;
  ~Held() {
    if (owner_ != nullptr) owner_->lock_.try_receive([](boost::system::error_code) {});
  }

 private:
  TokenProvider* owner_;
};

TokenProvider::TokenProvider(asio::any_io_executor blocking, OauthTokens tokens, TokenProviderConfig config)
    : blocking_(std::move(blocking)),
      config_(std::move(config)),
      lock_(blocking_, 1),
      tokens_(std::move(tokens)) {
  http::Options options;
  options.connect_limit = config_.connect_timeout;
  options.extra_ca_file = config_.extra_ca_file;
  client_ = std::make_shared<const http::Client>(std::move(options));
}

std::int64_t TokenProvider::now() const {
  if (config_.now) return config_.now();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

asio::awaitable<TokenProvider::Held> TokenProvider::lock() {
  auto send = lock_.async_send(boost::system::error_code{}, asio::use_awaitable);
  co_await std::move(send);
  co_return Held(this);
}

asio::awaitable<std::expected<std::string, TokenError>> TokenProvider::access_token() {
  Held held = co_await lock();
  if (!refresh_due(tokens_, now())) co_return tokens_.access_token;
  co_return co_await refresh();
}

asio::awaitable<void> TokenProvider::invalidate() {
  Held held = co_await lock();
  tokens_.expires_at = 0;
}

// g++ 12 reports Asio's recycled coroutine frame as freed with a mismatched deallocation here: a
// false positive of its inliner (the frame's operator new and delete are a pair).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<std::expected<std::string, TokenError>> TokenProvider::refresh() {
  if (!tokens_.refresh_token)
    co_return std::unexpected(terminal(
        "Tradovate access expired and no refresh token was issued — reconnect Tradovate on the Integrations "
        "tab."));
  const std::optional<std::string> velto_token = config_.slot->get();
  if (!velto_token) co_return std::unexpected(transient("not signed in to Velto yet"));
  VLOG_INFO(kLogTarget, "tradovate: access token near expiry — refreshing through the bridge");

  // A disconnect from here on wins over this refresh's store.
  const std::uint64_t generation = link_generation();
  auto base = bridge_request_base();
  if (!base) co_return std::unexpected(transient("bridge refresh failed: " + base.error().message()));
  std::string body;
  vj::Writer(body).begin_object().key("refresh_token").string(*tokens_.refresh_token).end_object();
  http::Headers headers{{"Authorization", "Bearer " + *velto_token}, {"Content-Type", "application/json"}};
  // Apart from the co_await: g++ 12 destroys the temporaries of an expression holding one twice.
  std::string url = *base + std::string(kRefreshPath);
  auto request = http::request_on(blocking_, client_, "POST", std::move(url), std::move(headers),
                                  std::move(body), config_.total_timeout);
  auto response = co_await std::move(request);
  if (!response) co_return std::unexpected(transient("bridge refresh failed: " + response.error().message()));

  const long status = response->status;
  if (status == 401)
    co_return std::unexpected(terminal(
        "Tradovate refused the saved Tradovate connection — reconnect Tradovate on the Integrations tab."));
  // Only a success carries tokens, whatever a failing bridge puts in its body.
  if (status < 200 || status > 299)
    co_return std::unexpected(
        transient(fmt::format("bridge refresh returned {} {}", status, http::reason_phrase(status))));
  if (response->body_error)
    co_return std::unexpected(transient("unreadable refresh response: " + *response->body_error));
  auto answer = vj::parse_value(response->body);
  if (!answer)
    co_return std::unexpected(
        transient("unreadable refresh response: error decoding response body: " + answer.error().text()));
  auto fresh = parse_token_response(*answer, now());
  if (!fresh) co_return std::unexpected(transient("refresh response carried no token"));
  if (!fresh->refresh_token) fresh->refresh_token = tokens_.refresh_token;

  auto store = asio::co_spawn(blocking_, store_on_pool(*fresh, generation),
                              asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  auto stored = co_await std::move(store);
  if (!stored) {
    VLOG_WARN(kLogTarget, "tradovate: could not persist refreshed tokens: {}", stored.error().message());
  } else if (!*stored) {
    VLOG_INFO(kLogTarget, "tradovate: disconnected during the refresh — the refreshed tokens are not stored");
  }
  VLOG_FIELDS(velto_log::Level::Info, kLogTarget,
              VLOG_FIELD_LIST(velto_log::field("expires_at", expiry_text(fresh->expires_at))),
              "tradovate: refreshed the access token");
  tokens_ = std::move(*fresh);
  co_return tokens_.access_token;
}
#pragma GCC diagnostic pop

std::shared_ptr<TokenProvider> new_token_provider(OauthTokens tokens, asio::any_io_executor blocking,
                                                  TokenProviderConfig config) {
  return std::make_shared<TokenProvider>(std::move(blocking), std::move(tokens), std::move(config));
}

}  // namespace app::tradovate
