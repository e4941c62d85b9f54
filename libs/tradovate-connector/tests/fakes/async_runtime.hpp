#pragma once

// An asynchronous runtime for tests: tasks on two threads, blocking work on a pool of its own,
// and a way to run one coroutine to its end from the test's thread.

#include <atomic>
#include <chrono>
#include <expected>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "tradovate_connector/types.hpp"

namespace fakes {

class AsyncRuntime {
 public:
  AsyncRuntime() {
    for (int i = 0; i < 2; ++i)
      threads_.emplace_back([this] {
        io_.run();
        ++idle_;
      });
  }
  ~AsyncRuntime() {
    guard_.reset();
    // What is still winding down (a connector told to stop, say) ends by itself first, as in the
    // program's runtime: a coroutine destroyed half-way can wake a channel another abandoned
    // coroutine waits on, in the middle of the context's shutdown. Only what still waits after
    // the grace is abandoned with the runtime.
    const auto grace_end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (idle_.load() < static_cast<int>(threads_.size()) && std::chrono::steady_clock::now() < grace_end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    blocking_.join();
    io_.stop();
    for (auto& t : threads_)
      t.join();
    // A coroutine abandoned on either context may hold work counted on the other, or something
    // registered with the other's services: both drop what still waits before either goes.
    io_.shutdown();
    blocking_.shutdown();
  }

  boost::asio::any_io_executor tasks() { return io_.get_executor(); }
  boost::asio::any_io_executor blocking() { return blocking_.get_executor(); }

  // Starts a coroutine on the tasks' threads; its future gives the result.
  template <class T>
  std::future<T> spawn(boost::asio::awaitable<T> a) {
    return boost::asio::co_spawn(io_, std::move(a), boost::asio::use_future);
  }

  template <class T>
  T run(boost::asio::awaitable<T> a, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto f = spawn(std::move(a));
    if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("coroutine did not finish");
    return f.get();
  }

 private:
  // The contexts, with the step of their destruction that drops pending work open to the runtime.
  struct Pool : boost::asio::thread_pool {
    using execution_context::shutdown;
    using thread_pool::thread_pool;
  };
  struct Tasks : boost::asio::io_context {
    using execution_context::shutdown;
  };
  Pool blocking_{2};
  Tasks io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{io_.get_executor()};
  std::vector<std::thread> threads_;
  std::atomic<int> idle_{0};
};

// A token source that answers one token, or one failure, and counts its calls.
class FakeTokens final : public tradovate_connector::TokenSource {
 public:
  explicit FakeTokens(std::string token = "platform-token") : token_(std::move(token)) {}
  explicit FakeTokens(tradovate_connector::TokenError error) : error_(std::move(error)) {}

  boost::asio::awaitable<std::expected<std::string, tradovate_connector::TokenError>> access_token()
      override {
    ++calls;
    if (error_) co_return std::unexpected(*error_);
    co_return token_;
  }
  boost::asio::awaitable<void> invalidate() override {
    ++invalidations;
    co_return;
  }

  std::atomic<int> calls{0};
  std::atomic<int> invalidations{0};

 private:
  std::string token_;
  std::optional<tradovate_connector::TokenError> error_;
};

}  // namespace fakes
