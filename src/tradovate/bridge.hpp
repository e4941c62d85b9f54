#pragma once

// Linking a Tradovate login through Velto's bridge service: the start page the browser opens,
// the claim of the tokens the bridge received, the reader of the bridge's token answer (shared
// with the token refresh) and the in-memory slot of the product account's access token.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "qz_core/settings/settings.hpp"
#include "tradovate/tokens.hpp"
#include "velto_base/error.hpp"
#include "velto_json/value.hpp"

namespace app::tradovate {

using qz_core::settings::Environment;

// What a token answer carries: the stored "tradovate.oauth" record.
using BridgeTokens = OauthTokens;

// Where claimed tokens go (the credential store's "tradovate.oauth" entry); a failure fails the
// claim with the error's text.
class TokenSink {
 public:
  virtual ~TokenSink() = default;
  virtual velto_base::Status store(const BridgeTokens& tokens) = 0;
};

// The sink of the program: the credential store's "tradovate.oauth" entry.
std::shared_ptr<TokenSink> stored_tokens_sink();

// The product account's access token, as the page last gave it: memory only, never logged. An
// empty slot differs from an empty text.
class VeltoTokenSlot {
 public:
  std::optional<std::string> get() const {
    std::lock_guard lock(mutex_);
    return token_;
  }
  void set(std::optional<std::string> token) {
    std::lock_guard lock(mutex_);
    token_ = std::move(token);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> token_;
};

// The process's slot; the token refresh reads it.
extern VeltoTokenSlot VELTO_ACCESS_TOKEN;

inline constexpr std::string_view kStartPath = "/tradovate/oauth/start";
inline constexpr std::string_view kClaimPath = "/tradovate/oauth/claim";

// `VELTO_BRIDGE_URL` as set (not trimmed, an empty value included), else the built-in base.
// Looked up anew at every call.
std::string bridge_base_url();
// The base for a request to the bridge: only an https address carries the tokens
// ("bridge URL must use https" otherwise).
velto_base::Result<std::string> bridge_request_base();

// Every byte but ASCII letters, digits and "-._~" as "%XX" in upper-case hexadecimal.
std::string percent_encode(std::string_view text);

// None when the answer is no object or has no text `access_token`. `expires_in` counts only as
// a JSON integer within i64.
std::optional<BridgeTokens> parse_token_response(const velto_json::Value& answer, std::int64_t now);

struct OauthStart {
  std::string authorize_url;
  std::string state;
};
// A fresh state and the start page for it; Staging links through Demo.
OauthStart begin_connect(Environment environment);
// {"authorizeUrl":"..","state":".."}
std::string to_json(const OauthStart& start);

// The build's extra authority for the bridge (a test build's CA), none for the system's store alone.
std::optional<std::filesystem::path> bridge_extra_ca_file();

struct ClaimConfig {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{30'000};
  // Authorities trusted besides the system's store (test builds' CA).
  std::optional<std::filesystem::path> extra_ca_file = bridge_extra_ca_file();
  // Unix seconds now; the system clock when empty.
  std::function<std::int64_t()> now;
};

// One claim: true when the tokens were stored (and `access_token` went into the slot), false
// while the bridge has none yet.
velto_base::Result<bool> claim(const ClaimConfig& config, std::string_view state,
                               std::string_view access_token, TokenSink& sink,
                               VeltoTokenSlot& slot = VELTO_ACCESS_TOKEN);

}  // namespace app::tradovate
