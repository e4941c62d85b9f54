#include "tradovate/bridge.hpp"

#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "tradovate_connector/http/client.hpp"
#include "tradovate_connector/session/redact.hpp"
#include "velto_base/uuid.hpp"
#include "velto_json/writer.hpp"
#include "velto_log/log.hpp"
#include "velto_unicode/unicode.hpp"

#ifndef VELTO_BRIDGE_BASE
#define VELTO_BRIDGE_BASE "https://bridge.velto.app"
#endif
#ifndef VELTO_BRIDGE_CA_FILE
#define VELTO_BRIDGE_CA_FILE ""
#endif

namespace app::tradovate {

namespace http = tradovate_connector::http;
namespace vj = velto_json;

VeltoTokenSlot VELTO_ACCESS_TOKEN;

namespace {
constexpr const char* kLogTarget = "app_lib::tradovate";
constexpr std::size_t kLoggedBodyChars = 400;

// The first `n` code points of valid UTF-8.
std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t end = 0;
  std::size_t count = 0;
  velto_unicode::for_each_code_point(text, [&](char32_t, std::size_t at, std::size_t len) {
    if (count < n) end = at + len;
    ++count;
  });
  return text.substr(0, end);
}

std::int64_t system_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}
}  // namespace

std::string bridge_base_url() {
  const char* set = std::getenv("VELTO_BRIDGE_URL");
  if (set != nullptr && velto_unicode::is_valid_utf8(set)) return set;
  return VELTO_BRIDGE_BASE;
}

velto_base::Result<std::string> bridge_request_base() {
  std::string base = bridge_base_url();
  // The product token and the Tradovate tokens travel on this connection.
  if (!base.starts_with("https://")) return velto_base::fail("bridge URL must use https");
  return base;
}

std::optional<std::filesystem::path> bridge_extra_ca_file() {
  const std::string_view file = VELTO_BRIDGE_CA_FILE;
  if (file.empty()) return std::nullopt;
  return std::filesystem::path(file);
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (is_unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::optional<BridgeTokens> parse_token_response(const vj::Value& answer, std::int64_t now) {
  if (!answer.is_object()) return std::nullopt;
  const vj::Value* access = answer.find("access_token");
  if (access == nullptr || !access->is_string()) return std::nullopt;
  BridgeTokens tokens;
  tokens.access_token = access->as_string();
  if (const vj::Value* refresh = answer.find("refresh_token"); refresh != nullptr && refresh->is_string())
    tokens.refresh_token = refresh->as_string();
  if (const vj::Value* in = answer.find("expires_in")) {
    std::optional<std::int64_t> seconds;
    if (in->kind() == vj::Value::Kind::Signed) seconds = in->as_signed();
    if (in->kind() == vj::Value::Kind::Unsigned &&
        in->as_unsigned() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      seconds = static_cast<std::int64_t>(in->as_unsigned());
    // A lifetime beyond the clock's range saturates instead of wrapping into the past.
    std::int64_t at = 0;
    if (seconds)
      tokens.expires_at = __builtin_add_overflow(now, *seconds, &at)
                              ? (*seconds > 0 ? std::numeric_limits<std::int64_t>::max()
                                              : std::numeric_limits<std::int64_t>::min())
                              : at;
  }
  return tokens;
}

OauthStart begin_connect(Environment environment) {
  const std::string_view env = environment == Environment::Live ? "live" : "demo";
  VLOG_FIELDS(velto_log::Level::Info, kLogTarget, VLOG_FIELD_LIST(velto_log::field("env", env)),
              "tradovate: beginning OAuth connect");
  OauthStart start;
  start.state = velto_base::uuid_v4();
  start.authorize_url =
      fmt::format("{}{}?state={}&env={}", bridge_base_url(), kStartPath, percent_encode(start.state), env);
  return start;
}

std::string to_json(const OauthStart& start) {
  std::string out;
  vj::Writer w(out);
  w.begin_object()
      .key("authorizeUrl")
      .string(start.authorize_url)
      .key("state")
      .string(start.state)
      .end_object();
  return out;
}

velto_base::Result<bool> claim(const ClaimConfig& config, std::string_view state,
                               std::string_view access_token, TokenSink& sink, VeltoTokenSlot& slot) {
  auto base = bridge_request_base();
  if (!base) return velto_base::fail("could not reach Velto: " + base.error().message());

  http::Options options;
  options.connect_limit = config.connect_timeout;
  options.extra_ca_file = config.extra_ca_file;
  const http::Client client(std::move(options));
  std::string body;
  vj::Writer(body).begin_object().key("state").string(state).end_object();
  const http::Headers headers{{"Authorization", fmt::format("Bearer {}", access_token)},
                              {"Content-Type", "application/json"}};
  auto response =
      client.request("POST", *base + std::string(kClaimPath), headers, body, config.total_timeout);
  if (!response) return velto_base::fail("could not reach Velto: " + response.error().message());

  const long status = response->status;
  if (status == 404) {
    VLOG_DEBUG(kLogTarget, "tradovate: claim pending (user has not finished authorizing)");
    return false;
  }
  if (status >= 200 && status <= 299) {
    if (response->body_error) return velto_base::fail(*response->body_error);
    auto answer = vj::parse_value(response->body);
    if (!answer) return velto_base::fail("error decoding response body: " + answer.error().text());
    auto tokens = parse_token_response(*answer, config.now ? config.now() : system_now());
    if (!tokens) return velto_base::fail("Velto returned no Tradovate token");
    VLOG_FIELDS(velto_log::Level::Info, kLogTarget,
                VLOG_FIELD_LIST(
                    velto_log::field("has_refresh_token", tokens->refresh_token.has_value()),
                    velto_log::field("expires_at", tokens->expires_at ? fmt::to_string(*tokens->expires_at)
                                                                      : std::string("None")),
                    velto_log::field("access_token_len", tokens->access_token.size())),
                "tradovate: claim succeeded — tokens stored");
    if (auto st = sink.store(*tokens); !st) return velto_base::fail(st.error().message());
    slot.set(std::string(access_token));
    return true;
  }

  // A misbehaving bridge may echo tokens: they never reach the log.
  const std::string text = response->body_error ? std::string() : http::body_text(*response);
  const std::string redacted = tradovate_connector::session::redact_tokens(text);
  VLOG_FIELDS(velto_log::Level::Error, kLogTarget,
              VLOG_FIELD_LIST(velto_log::field("status", status),
                              velto_log::field("body", first_chars(redacted, kLoggedBodyChars))),
              "tradovate: bridge rejected the claim");
  return velto_base::fail(
      fmt::format("Velto rejected the connection ({} {})", status, http::reason_phrase(status)));
}

namespace {

class StoredTokens final : public TokenSink {
 public:
  velto_base::Status store(const BridgeTokens& tokens) override { return save_tokens(tokens); }
};

}  // namespace

std::shared_ptr<TokenSink> stored_tokens_sink() {
  return std::make_shared<StoredTokens>();
}

}  // namespace app::tradovate
