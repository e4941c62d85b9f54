#include "tradovate/tokens.hpp"

#include <mutex>

#include "secret/secret.hpp"
#include "velto_json/record.hpp"

namespace app::tradovate {

namespace vj = velto_json;

vj::ReadResult<OauthTokens> read_oauth_tokens(vj::TextReader& r) {
  return vj::read_record<OauthTokens>(
      r, "struct OauthTokens", [] { return OauthTokens{}; },
      vj::field("access_token", &OauthTokens::access_token, vj::as_string, vj::Absent::Required),
      vj::field("refresh_token", &OauthTokens::refresh_token, vj::optional(vj::as_string)),
      vj::field("expires_at", &OauthTokens::expires_at, vj::optional(vj::as_i64)));
}

void write_json(vj::Writer& w, const OauthTokens& t) {
  w.begin_object();
  w.key("access_token");
  w.string(t.access_token);
  w.key("refresh_token");
  w.string_or_null(t.refresh_token);
  w.key("expires_at");
  if (t.expires_at)
    w.integer(*t.expires_at);
  else
    w.null();
  w.end_object();
}

std::string to_json(const OauthTokens& t) {
  std::string out;
  vj::Writer w(out);
  write_json(w, t);
  return out;
}

std::optional<OauthTokens> parse_tokens(std::string_view text) {
  vj::TextReader r(text);
  auto t = read_oauth_tokens(r);
  if (!t || !r.end()) return std::nullopt;
  return std::move(*t);
}

std::optional<OauthTokens> load_tokens() {
  auto stored = secret::read_blocking(kTokensKey);
  if (!stored || !*stored) return std::nullopt;
  return parse_tokens(**stored);
}

velto_base::Status save_tokens(const OauthTokens& t) {
  return secret::write_blocking(kTokensKey, to_json(t));
}

namespace {
// Serialises a disconnect with the generation-checked store, so a refresh that began before the
// disconnect can never write after its delete.
std::mutex link_mutex;
std::uint64_t generation = 0;
}  // namespace

std::uint64_t link_generation() {
  std::lock_guard lock(link_mutex);
  return generation;
}

velto_base::Result<bool> save_tokens_for(const OauthTokens& t, std::uint64_t since) {
  std::lock_guard lock(link_mutex);
  if (generation != since) return false;
  if (auto st = save_tokens(t); !st) return velto_base::fail(st.error().message());
  return true;
}

velto_base::Status clear_tokens() {
  std::lock_guard lock(link_mutex);
  ++generation;
  return secret::delete_blocking(kTokensKey);
}

bool tokens_stored() {
  auto stored = secret::read_blocking(kTokensKey);
  return stored && stored->has_value();
}

}  // namespace app::tradovate
