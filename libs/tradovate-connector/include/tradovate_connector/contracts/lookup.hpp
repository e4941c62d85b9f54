#pragma once

// The REST lookup of one contract's name.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tradovate_connector/runtime/lookups.hpp"
#include "tradovate_connector/types.hpp"

namespace tradovate_connector::contracts {

// GET {rest}/v1/contract/item?id={id} with the platform's bearer token: the contract, or the
// failure's text.
boost::asio::awaitable<std::expected<Contract, std::string>> fetch_contract(
    std::shared_ptr<const runtime::LookupContext> context, std::shared_ptr<TokenSource> tokens,
    std::int64_t id);

// The background task: fetches the contract and sends the answer on the session's queue; an
// answer for a session that has ended is dropped without a record.
boost::asio::awaitable<void> lookup(std::shared_ptr<const runtime::LookupContext> context,
                                    std::shared_ptr<TokenSource> tokens,
                                    runtime::ContractAnswerSender answers, std::int64_t id);

}  // namespace tradovate_connector::contracts
