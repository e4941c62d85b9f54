#pragma once

// The HTTP/1.1 server under the router: one coroutine per connection on the worker threads.

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "api/pipeline.hpp"

namespace qz_core::api::detail {

// Where the intakes of every connection take their turn at the engine and the journal. One that
// finds no turn under way runs at once on its own connection's strand. Those that come meanwhile
// wait without holding a worker thread (so that the workers stay free to read requests and answer
// health polls) and are taken together at the next turn, their fills stored with one durable
// commit. Whoever ran a turn wakes those it answered, hands the next turn to the first still
// waiting, and writes its own answer.
//
// It outlives the worker threads and goes before their runtime: a waiting intake's resumption owns
// its connection's coroutine, which the runtime does not know of, so whatever still waits when
// the runtime has stopped is handed back to it to destroy.
class IntakeTurns {
 public:
  using Job = std::function<Answer()>;
  // A fill to store, or another intake that runs alone.
  using Work = std::variant<Fill, Job>;

  IntakeTurns() = default;
  IntakeTurns(const IntakeTurns&) = delete;
  IntakeTurns& operator=(const IntakeTurns&) = delete;
  // Only once no worker runs any more.
  ~IntakeTurns();

  // The answer of `work` (moved from), after every intake that came before it. An exception that
  // the work throws comes out here, on its own connection.
  boost::asio::awaitable<Answer> take(ApiState& state, Work& work);

 private:
  // The waiting coroutine's resumption.
  using Wake = std::move_only_function<void()>;
  // Lives in the waiting coroutine's frame; linked, so that neither waiting nor handing on the
  // turn allocates.
  struct Waiter {
    Waiter(Work w, boost::asio::any_io_executor ex) : work(std::move(w)), executor(std::move(ex)) {}
    Work work;
    boost::asio::any_io_executor executor;  // the connection's strand, where it wakes
    Answer answer{0, {}, {}};
    std::exception_ptr thrown;  // what its work threw instead of answering
    bool answered = false;
    bool leads = false;            // handed the next turn
    Wake wake;                     // set once it sleeps
    Waiter* next = nullptr;        // in the queue, then in its turn
    Waiter* next_woken = nullptr;  // among those a turn's end wakes
  };
  // Resumes a waiter on its own strand.
  static void resume(boost::asio::any_io_executor executor, Wake wake);
  // Runs the turn's work, `first` and those linked after it, in order; whatever a piece of work
  // throws is kept for the waiters it would have answered.
  static void run_turn(ApiState& state, Waiter* first);
  // Marks the turn's waiters after `leader` answered, hands the turn on, and wakes them.
  void end_turn(Waiter& leader);

  std::mutex mu_;
  bool running_ = false;
  Waiter* head_ = nullptr;  // the waiting queue, oldest first
  Waiter* tail_ = nullptr;
};

// Accepts until the acceptor is closed; every connection is served on `workers`.
boost::asio::awaitable<void> accept_loop(boost::asio::ip::tcp::acceptor& acceptor,
                                         boost::asio::any_io_executor workers,
                                         std::shared_ptr<ApiState> state, IntakeTurns& intake_turns);

// Serves the requests of one connection, kept alive between requests, until it closes.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              std::shared_ptr<ApiState> state, IntakeTurns& intake_turns);

}  // namespace qz_core::api::detail
