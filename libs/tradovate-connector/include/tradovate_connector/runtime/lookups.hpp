#pragma once

// The session's outlet for contract names: one background lookup per unknown contract id.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "tradovate_connector/http/client.hpp"
#include "tradovate_connector/runtime/channels.hpp"
#include "tradovate_connector/types.hpp"

namespace tradovate_connector::runtime {

// What a session shares with its lookups; each lookup keeps it alive for as long as it runs.
struct LookupContext {
  std::string rest_url;
  std::shared_ptr<const http::Client> http;
  std::chrono::nanoseconds limit{std::chrono::seconds(10)};
  boost::asio::any_io_executor tasks;     // where the lookups run
  boost::asio::any_io_executor blocking;  // where their requests run
};

std::shared_ptr<const LookupContext> contract_lookup_context(
    std::string rest_url, boost::asio::any_io_executor tasks, boost::asio::any_io_executor blocking,
    std::chrono::nanoseconds limit = std::chrono::seconds(10), http::Options options = {});

using ContractAnswerSender = QueueSender<ContractAnswer>;
using ContractAnswerReceiver = QueueReceiver<ContractAnswer>;

// Takes the session's pending contract ids (the list is left empty) and starts a detached lookup
// for each id not already in the requested set, adding it there. The session removes an id from
// the set when its answer arrives, so at most one lookup per id is in flight.
void request_contract_lookups(std::vector<std::int64_t>& pending, std::unordered_set<std::int64_t>& requested,
                              const std::shared_ptr<const LookupContext>& context,
                              const std::shared_ptr<TokenSource>& tokens,
                              const ContractAnswerSender& answers);

}  // namespace tradovate_connector::runtime
