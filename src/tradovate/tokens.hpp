#pragma once

// The Tradovate OAuth tokens issued through Velto's bridge, kept in the OS credential store
// under "tradovate.oauth". Tokens are never logged.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velto_base/error.hpp"
#include "velto_json/error.hpp"
#include "velto_json/text_reader.hpp"
#include "velto_json/writer.hpp"

namespace app::tradovate {

inline constexpr std::string_view kTokensKey = "tradovate.oauth";

struct OauthTokens {
  std::string access_token;
  std::optional<std::string> refresh_token;  // none when the bridge issued none
  std::optional<std::int64_t> expires_at;    // Unix seconds; none when no lifetime was given
  friend bool operator==(const OauthTokens&, const OauthTokens&) = default;
};

// "access_token" required; the other two may be missing or null; "expires_at" a whole number
// within i64.
velto_json::ReadResult<OauthTokens> read_oauth_tokens(velto_json::TextReader& r);
// {"access_token":"..","refresh_token":..|null,"expires_at":..|null}
void write_json(velto_json::Writer& w, const OauthTokens& t);
std::string to_json(const OauthTokens& t);
// One whole JSON document; nullopt when it is not a token record.
std::optional<OauthTokens> parse_tokens(std::string_view text);

// The stored tokens; none when nothing usable is stored or the store fails (nothing is logged).
std::optional<OauthTokens> load_tokens();
// Replaces the stored tokens; the store's failure text as it is.
velto_base::Status save_tokens(const OauthTokens& t);
// Removes the stored tokens and advances the link generation; nothing stored is no failure.
velto_base::Status clear_tokens();
// Advanced by every clear_tokens (a disconnect).
std::uint64_t link_generation();
// Stores the tokens unless a disconnect came after `generation` was read: false then, and nothing
// is written.
velto_base::Result<bool> save_tokens_for(const OauthTokens& t, std::uint64_t generation);
// Whether any text is stored under the tokens key (it is not read as tokens). A failing store
// counts as nothing stored.
bool tokens_stored();

}  // namespace app::tradovate
