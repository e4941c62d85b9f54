#include "commands/account_link.hpp"

#include <string>

#include "velto_json/writer.hpp"

namespace app::commands {

namespace {
// Until the credential store is connected, only a claim that gets tokens fails.
class NoTokenStore : public tradovate::TokenSink {
 public:
  velto_base::Status store(const tradovate::BridgeTokens&) override {
    return velto_base::fail("the credential store is not available");
  }
};
}  // namespace

void bind_account_link_commands(Door& door, std::shared_ptr<const AccountLinkContext> ctx) {
  door.bind("tradovate_begin_connect", [](const Call& c) {
    return Answer::json(tradovate::to_json(
        tradovate::begin_connect(c.args.get<qz_core::settings::Environment>("environment"))));
  });
  door.bind("tradovate_claim", [ctx](const Call& c) {
    NoTokenStore none;
    tradovate::TokenSink& sink = ctx->tokens ? *ctx->tokens : none;
    auto claimed = tradovate::claim(ctx->claim, c.args.get<std::string>("state"),
                                    c.args.get<std::string>("accessToken"), sink, *ctx->slot);
    if (!claimed) return Answer::from(claimed.error());
    return Answer::json(*claimed ? "true" : "false");
  });
  door.bind("tradovate_set_velto_token", [ctx](const Call& c) {
    ctx->slot->set(c.args.get<std::optional<std::string>>("accessToken"));
    return Answer::null();
  });
  door.bind("tradovate_list_accounts", [ctx](const Call&) {
    auto names = tradovate::list_accounts(ctx->accounts);
    if (!names) return Answer::from(names.error());
    std::string json;
    velto_json::Writer w(json);
    w.begin_array();
    for (const auto& name : *names)
      w.string(name);
    w.end_array();
    return Answer::json(std::move(json));
  });
  door.bind("start_loopback", [ctx](const Call&) {
    auto started = oauth_loopback::start(ctx->loopback_executor, ctx->loopback, ctx->loopback_ports);
    if (!started) return Answer::from(started.error());
    return Answer::json(oauth_loopback::to_json(*started));
  });
}

}  // namespace app::commands
