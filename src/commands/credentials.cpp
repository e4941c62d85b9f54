#include "commands/credentials.hpp"

#include <fmt/format.h>

#include "secret/secret.hpp"
#include "shell/runtime/runtime.hpp"
#include "tradovate/lifecycle.hpp"
#include "tradovate/link_settings.hpp"
#include "tradovate/tokens.hpp"
#include "velto_json/writer.hpp"

namespace app::commands {

namespace {

Answer done(const velto_base::Status& s) {
  return s ? Answer::null() : Answer::from(s.error());
}

// Refused before anything is read or written.
std::optional<Answer> refused(std::string_view key) {
  if (page_may_use_secret(key)) return std::nullopt;
  return Answer::failure(fmt::format("secret {} is not available to the web interface", key));
}

Answer secret_get(shell::runtime::BlockingPool& pool, const std::string& key) {
  if (auto no = refused(key)) return *no;
  auto value = secret::get(pool, key);
  if (!value) return Answer::from(value.error());
  if (!*value) return Answer::null();
  std::string json;
  velto_json::write_string(json, **value);
  return Answer::json(std::move(json));
}

Answer get_settings() {
  auto settings = tradovate::load_settings();
  if (!settings) return Answer::from(settings.error());
  return Answer::json(tradovate::to_json(tradovate::resolve_environment(std::move(*settings))));
}

}  // namespace

bool page_may_use_secret(std::string_view key) {
  return key.starts_with("sb-") &&
         (key.ends_with("-auth-token") || key.ends_with("-auth-token-code-verifier"));
}

void bind_credential_commands(Door& door, shell::runtime::BlockingPool& pool) {
  door.bind("secret_get",
            [&pool](const Call& c) { return secret_get(pool, c.args.get<std::string>("key")); });
  door.bind("secret_set", [&pool](const Call& c) {
    const auto& key = c.args.get<std::string>("key");
    if (auto no = refused(key)) return *no;
    return done(secret::set(pool, key, c.args.get<std::string>("value")));
  });
  door.bind("secret_delete", [&pool](const Call& c) {
    const auto& key = c.args.get<std::string>("key");
    if (auto no = refused(key)) return *no;
    return done(secret::remove(pool, key));
  });
  door.bind("tradovate_get_settings", [](const Call&) { return get_settings(); });
  door.bind("tradovate_set_settings", [](const Call& c) {
    return done(tradovate::save_settings(c.args.get<tradovate::TradovateSettings>("settings")));
  });
  door.bind("tradovate_status", [](const Call&) {
    const auto state = tradovate::status_state();
    const bool stopped = state.kind == tradovate::ConnectorState::Kind::Stopped;
    const auto market_data = tradovate::status_market_data();
    std::string json;
    velto_json::Writer(json)
        .begin_object()
        .key("connected")
        .boolean(state.kind == tradovate::ConnectorState::Kind::Connected)
        .key("authorized")
        .boolean(tradovate::tokens_stored())
        .key("error")
        .string_or_null(stopped ? std::optional<std::string>(state.stopped_text) : std::nullopt)
        .key("marketData")
        .string_or_null(market_data)
        .end_object();
    return Answer::json(std::move(json));
  });
  // The running connector stops first; the cleared tokens also keep a refresh in flight from
  // storing what it gets.
  door.bind("tradovate_disconnect", [](const Call&) {
    tradovate::CONNECTOR.disconnect();
    return done(tradovate::clear_tokens());
  });
}

}  // namespace app::commands
