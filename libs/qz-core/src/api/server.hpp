#pragma once

// The HTTP/1.1 server under the router: one coroutine per connection on the worker threads.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "api/pipeline.hpp"

namespace qz_core::api::detail {

// Accepts until the acceptor is closed; every connection is served on `workers`.
boost::asio::awaitable<void> accept_loop(boost::asio::ip::tcp::acceptor& acceptor,
                                         boost::asio::any_io_executor workers,
                                         std::shared_ptr<ApiState> state);

// Where the intakes of every connection take their turn at the engine and the journal. One that
// finds no turn under way runs at once on its own connection's strand. Those that come meanwhile
// wait without holding a worker thread (so that the workers stay free to read requests and answer
// health polls) and are taken together at the next turn, their fills stored with one durable
// commit. Whoever ran a turn wakes those it answered, hands the next turn to the first still
// waiting, and writes its own answer.
class IntakeTurns {
 public:
  using Job = std::function<Answer()>;
  // A fill to store, or another intake that runs alone.
  using Work = std::variant<Fill, Job>;

  // The answer of `work` (moved from), after every intake that came before it.
  boost::asio::awaitable<Answer> take(ApiState& state, Work& work);

 private:
  // The waiting coroutine's resumption.
  using Wake = std::move_only_function<void()>;
  struct Waiter {
    Waiter(Work w, boost::asio::any_io_executor ex) : work(std::move(w)), executor(std::move(ex)) {}
    Work work;
    boost::asio::any_io_executor executor;  // the connection's strand, where it wakes
    Answer answer{0, {}, {}};               // status 0 until the turn gives one
    bool answered = false;
    bool leads = false;  // handed the next turn
    Wake wake;
  };
  // Resumes a waiter on its own strand.
  static void resume(boost::asio::any_io_executor executor, Wake wake);
  void run_turn(ApiState& state, std::span<Waiter* const> turn);

  std::mutex mu_;
  bool running_ = false;
  std::deque<Waiter*> waiting_;
};

// Serves the requests of one connection, kept alive between requests, until it closes.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              std::shared_ptr<ApiState> state,
                                              std::shared_ptr<IntakeTurns> intake_turns);

}  // namespace qz_core::api::detail
