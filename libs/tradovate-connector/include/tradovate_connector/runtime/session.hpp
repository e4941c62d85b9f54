#pragma once

// One trading session: token, socket, open frame, authorize and synchronisation, then the loop
// over heartbeat, liveness, frames, contract answers and market-data events. Logs go to
// "tradovate_connector::runtime"; received frames, redacted, to "tradovate_frames".

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tradovate_connector/dispatch/dispatcher.hpp"
#include "tradovate_connector/md/market_data.hpp"
#include "tradovate_connector/runtime/channels.hpp"
#include "tradovate_connector/runtime/delivery.hpp"
#include "tradovate_connector/runtime/services.hpp"
#include "tradovate_connector/types.hpp"

namespace tradovate_connector::runtime {

// What the supervisor lends to a session; all of it outlives the session.
struct SessionLinks {
  const ConnectorConfig& config;
  std::shared_ptr<TokenSource> tokens;
  WatchSender<ConnectorState>& state;
  WatchReceiver<bool>& stop;
  ReconnectState& reconnect;
  DeliverySender& deliveries;
  md::CommandSender& md_commands;
  md::EventReceiver& md_events;
  WatchSender<std::optional<std::string>>& md_issue;
  const Services& services;
};

// Publishes Connected (and resets the reconnect attempt) once authorize and the synchronisation
// request are out; never invalidates the token itself.
boost::asio::awaitable<SessionEnd> run_session(SessionLinks links);

// The held-contract set, when it changed since it was last sent, to the market-data task.
void publish_held_contracts(dispatch::Dispatcher& d, md::CommandSender& commands);
// The market-data commands that dispatch queued, in order.
void forward_md_commands(dispatch::Dispatcher& d, md::CommandSender& commands);

}  // namespace tradovate_connector::runtime
