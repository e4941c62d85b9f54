#pragma once

// The market-data task: one session at a time on the platform's market-data socket, quotes of the
// held contracts and tick charts for ended holds, reported to the trading session as MdEvents.
// Logs go to "tradovate_connector::md".

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tradovate_connector/runtime/channels.hpp"
#include "tradovate_connector/runtime/services.hpp"
#include "tradovate_connector/types.hpp"

namespace tradovate_connector::md {

using CommandSender = runtime::QueueSender<MdCommand>;
using CommandReceiver = runtime::QueueReceiver<MdCommand>;
using EventSender = runtime::QueueSender<MdEvent>;
using EventReceiver = runtime::QueueReceiver<MdEvent>;
using StopReceiver = runtime::WatchReceiver<bool>;

// A chart request whose md/getChart went out and whose answer has not gone back yet.
struct Outstanding {
  std::int64_t contract_id = 0;
  std::string account;
};
using OutstandingBackfills = std::map<std::uint64_t, Outstanding>;  // by the dispatcher's request id

// Ends when the stop signal is set or its sender is gone, on Shutdown, when the command queue
// closes, or after giving up for the rest of the run (one Unavailable). Every Backfill it reads
// gets exactly one BackfillAnswer.
boost::asio::awaitable<void> run(std::string url, std::shared_ptr<TokenSource> tokens,
                                 CommandReceiver commands, EventSender events, StopReceiver stop,
                                 runtime::Services services);

// What md::run lends to one session; the held contracts and the outstanding backfills are updated
// in place.
struct SessionLinks {
  const std::string& url;
  std::shared_ptr<TokenSource> tokens;
  CommandReceiver& commands;
  EventSender& events;
  StopReceiver& stop;
  std::vector<std::int64_t>& held;
  OutstandingBackfills& outstanding;
  const runtime::Services& services;
};

// One session on the market-data socket: token, connect, open frame, authorize (id 1, its answer
// not awaited), then the subscriptions, heartbeat, quotes and charts until it ends.
boost::asio::awaitable<MdSessionEnd> run_session(SessionLinks links);

}  // namespace tradovate_connector::md
