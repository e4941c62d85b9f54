#include "tradovate/account_list.hpp"

#include <future>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "commands/lists.hpp"
#include "qz_core/api/account_mask.hpp"
#include "tradovate/lifecycle.hpp"
#include "velto_json/value.hpp"
#include "velto_log/log.hpp"

namespace app::tradovate {

namespace asio = boost::asio;
namespace http = tradovate_connector::http;
namespace vj = velto_json;

namespace {
constexpr const char* kLogTarget = "app_lib::tradovate";

std::string built_in_rest_url(Environment env) {
  const auto endpoints_for = configured_endpoints;
  using E = tradovate_connector::Environment;
  switch (env) {
    case Environment::Live:
      return endpoints_for(E::Live).rest_url;
    case Environment::Staging:
      return endpoints_for(E::Staging).rest_url;
    case Environment::Demo:
      break;
  }
  return endpoints_for(E::Demo).rest_url;
}

std::string masked(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i)
    out += (i ? ", " : "") + qz_core::api::mask_account(names[i]);
  return out + "]";
}

void log_answer(std::string_view text, const std::string& url, long status,
                const std::vector<std::string>& names) {
  VLOG_FIELDS(
      velto_log::Level::Info, kLogTarget,
      VLOG_FIELD_LIST(velto_log::field("url", url), velto_log::field("status", status),
                      velto_log::field("count", names.size()), velto_log::field("accounts", masked(names))),
      "{}", text);
}

// The access token of a provider of its own, on this thread.
std::expected<std::string, TokenError> access_token(OauthTokens tokens, const TokenProviderConfig& config) {
  asio::io_context io;
  auto provider = new_token_provider(std::move(tokens), io.get_executor(), config);
  auto answer = asio::co_spawn(io, provider->access_token(), asio::use_future);
  io.run();
  return answer.get();
}
}  // namespace

http::Client http_client(std::optional<std::filesystem::path> extra_ca_file) {
  http::Options options;
  options.connect_limit = kAccountListConnectLimit;
  options.extra_ca_file = std::move(extra_ca_file);
  return http::Client(std::move(options));
}

velto_base::Result<std::vector<std::string>> list_accounts(const AccountListConfig& config) {
  auto tokens = load_tokens();
  if (!tokens) return velto_base::fail("Connect Tradovate first.");
  // Unchanged: Staging is asked as Staging here.
  auto settings = load_settings();
  const Environment env = settings ? settings->environment : TradovateSettings{}.environment;
  const auto rest_url = [&](Environment e) {
    return config.rest_url ? config.rest_url(e) : built_in_rest_url(e);
  };

  auto token = access_token(std::move(*tokens), config.tokens);
  if (!token) return velto_base::fail(token.error().text());
  const http::Headers headers{{"Authorization", "Bearer " + *token}};

  const std::string url = rest_url(env) + std::string(kAccountListPath);
  auto response =
      http_client(config.extra_ca_file).request("GET", url, headers, std::nullopt, kAccountListRequestLimit);
  if (!response) return velto_base::fail("could not reach Tradovate: " + response.error().message());
  if (response->body_error) return velto_base::fail(*response->body_error);
  auto answer = vj::parse_value(response->body);
  if (!answer) return velto_base::fail("error decoding response body: " + answer.error().text());
  auto names = commands::tradovate_account_names(*answer);
  const long status = response->status;
  log_answer("tradovate: account list", url, status, names);
  if (!names.empty()) return names;
  if (status < 200 || status > 299)
    return velto_base::fail(
        fmt::format("Tradovate returned {} {} for the account list", status, http::reason_phrase(status)));

  const Environment other = env == Environment::Live ? Environment::Demo : Environment::Live;
  const std::string other_url = rest_url(other) + std::string(kAccountListPath);
  auto probe = http_client(config.extra_ca_file)
                   .request("GET", other_url, headers, std::nullopt, kAccountListRequestLimit);
  std::vector<std::string> elsewhere;
  if (!probe) {
    VLOG_FIELDS(velto_log::Level::Warn, kLogTarget,
                VLOG_FIELD_LIST(velto_log::field("url", other_url),
                                velto_log::field("error", probe.error().message())),
                "tradovate: cross-estate probe failed");
  } else {
    if (!probe->body_error)
      if (auto other_answer = vj::parse_value(probe->body))
        elsewhere = commands::tradovate_account_names(*other_answer);
    log_answer("tradovate: cross-estate probe (does the OTHER environment have accounts?)", other_url,
               probe->status, elsewhere);
  }
  if (!elsewhere.empty()) {
    const std::string_view word = other == Environment::Live ? "Live" : "Demo";
    return velto_base::fail(fmt::format(
        "No accounts on this environment, but {} of yours are on {}. Disconnect, switch Environment to {}, "
        "and reconnect.",
        elsewhere.size(), word, word));
  }
  VLOG_WARN(kLogTarget, "tradovate: the login has no selectable accounts on either estate");
  return std::vector<std::string>{};
}

}  // namespace app::tradovate
