#pragma once

// The page's commands that link accounts: the Tradovate link through the bridge (start, claim,
// the product token it claims with) and the listener that catches the product sign-in's
// browser callback.

#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "commands/door.hpp"
#include "oauth_loopback/oauth_loopback.hpp"
#include "tradovate/account_list.hpp"
#include "tradovate/bridge.hpp"

namespace app::commands {

struct AccountLinkContext {
  // Where a claim stores the tokens ("tradovate.oauth" in the credential store).
  std::shared_ptr<tradovate::TokenSink> tokens;
  tradovate::ClaimConfig claim;
  // Where tradovate_list_accounts asks (the build's endpoints unless set) and its token refresh.
  tradovate::AccountListConfig accounts;
  tradovate::VeltoTokenSlot* slot = &tradovate::VELTO_ACCESS_TOKEN;
  // Where the sign-in listeners run (the async runtime), and how they reach the page.
  boost::asio::any_io_executor loopback_executor;
  oauth_loopback::ListenerConfig loopback;
  std::vector<std::uint16_t> loopback_ports{std::begin(oauth_loopback::kPorts),
                                            std::end(oauth_loopback::kPorts)};
};

// Binds tradovate_begin_connect, tradovate_claim, tradovate_set_velto_token, tradovate_list_accounts
// and start_loopback.
void bind_account_link_commands(Door& door, std::shared_ptr<const AccountLinkContext> ctx);

}  // namespace app::commands
