#pragma once

// The HTTP/1.1 server under the router: one coroutine per connection on the worker threads.

#include <atomic>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "api/pipeline.hpp"

namespace qz_core::api::detail {

// Accepts until the acceptor is closed; every connection is served on `workers`.
boost::asio::awaitable<void> accept_loop(boost::asio::ip::tcp::acceptor& acceptor,
                                         boost::asio::any_io_executor workers,
                                         std::shared_ptr<ApiState> state);

// Where the intakes of every connection wait their turn: a strand, and how many are under way.
struct IntakeTurns {
  explicit IntakeTurns(boost::asio::any_io_executor s) : strand(std::move(s)) {}
  boost::asio::any_io_executor strand;
  std::atomic<int> active{0};
};

// Serves the requests of one connection, kept alive between requests, until it closes.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              std::shared_ptr<ApiState> state,
                                              std::shared_ptr<IntakeTurns> intake_turns);

}  // namespace qz_core::api::detail
