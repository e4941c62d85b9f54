#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "velto_base/error.hpp"
#include "velto_base/thread.hpp"

namespace shell::runtime {

// Where blocking work waits: network requests, the credential store, walks of the disk, and the
// bodies of the asynchronous commands, which do all of these. A thread is started whenever every
// one is busy, up to `max_threads`, so a wait never queues behind another, however long that one
// is held; a thread idle for `keep_alive` ends. The threads are "blocking-worker".
class BlockingPool final : public boost::asio::execution_context {
 public:
  class executor_type;

  explicit BlockingPool(std::size_t max_threads = kMaxThreads,
                        std::chrono::milliseconds keep_alive = std::chrono::seconds(10));
  // Lets what is queued run, then joins the threads.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  executor_type get_executor() noexcept;
  // Runs `work` on a thread of the pool; an exception that escapes it runs the panic hooks and
  // ends that work only.
  void post(std::move_only_function<void()> work);
  // Queued work still runs; then the threads end. Later work runs on the caller's thread.
  void stop();

  // Threads alive now, and the most there were at once (for tests).
  std::size_t threads() const;
  std::size_t peak_threads() const;

  static constexpr std::size_t kMaxThreads = 128;

 private:
  void work_loop();

  const std::size_t max_threads_;
  const std::chrono::milliseconds keep_alive_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable ended_;
  std::deque<std::move_only_function<void()>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  std::size_t peak_ = 0;
  bool stopping_ = false;
};

// The pool as an Asio executor: co_spawn(pool.get_executor(), ...) runs a coroutine there.
class BlockingPool::executor_type {
 public:
  explicit executor_type(BlockingPool& pool) noexcept : pool_(&pool) {}

  BlockingPool& query(boost::asio::execution::context_t) const noexcept { return *pool_; }
  static constexpr boost::asio::execution::blocking_t::never_t query(
      boost::asio::execution::blocking_t) noexcept {
    return {};
  }
  executor_type require(boost::asio::execution::blocking_t::never_t) const noexcept { return *this; }

  template <class F>
  void execute(F&& f) const {
    pool_->post(std::move_only_function<void()>(std::forward<F>(f)));
  }

  friend bool operator==(const executor_type& a, const executor_type& b) noexcept {
    return a.pool_ == b.pool_;
  }
  friend bool operator!=(const executor_type& a, const executor_type& b) noexcept {
    return a.pool_ != b.pool_;
  }

 private:
  BlockingPool* pool_;
};

inline BlockingPool::executor_type BlockingPool::get_executor() noexcept {
  return executor_type(*this);
}

// How a task on the blocking pool failed to give its result: it panicked (an exception left it).
// The text is "task panicked", with " with message \"{what}\"" when the exception had one.
struct JoinError {
  std::string text;
};

// Runs `fn` on the pool and waits for its result on the calling thread.
template <class F>
auto run_blocking(BlockingPool& pool, F fn) -> std::expected<std::invoke_result_t<F&>, JoinError> {
  using R = std::invoke_result_t<F&>;
  std::promise<R> promise;
  auto result = promise.get_future();
  pool.post([fn = std::move(fn), promise = std::move(promise)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        promise.set_value();
      } else {
        promise.set_value(fn());
      }
    } catch (...) {
      promise.set_exception(std::current_exception());
    }
  });
  try {
    if constexpr (std::is_void_v<R>) {
      result.get();
      return {};
    } else {
      return result.get();
    }
  } catch (const std::exception& e) {
    return std::unexpected(JoinError{std::string("task panicked with message \"") + e.what() + "\""});
  } catch (...) {
    return std::unexpected(JoinError{"task panicked"});
  }
}

// The shell's async runtime: a pool of worker threads ("async-worker") running one Asio
// context, where the coroutines of the connector and of the background tasks run, and the
// blocking pool beside it. Never the GTK main thread.
class AsyncRuntime {
 public:
  // `threads` 0: one per processor, at least two.
  static velto_base::Result<std::unique_ptr<AsyncRuntime>> start(std::size_t threads = 0);
  ~AsyncRuntime();
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  // For coroutines: co_spawn(runtime.executor(), ...).
  boost::asio::any_io_executor executor() { return context_.get_executor(); }
  // Where coroutines hand their blocking calls: co_spawn(runtime.blocking(), ...).
  boost::asio::any_io_executor blocking() { return blocking_.get_executor(); }
  BlockingPool& blocking_pool() { return blocking_; }
  // Runs `task` on a worker; a panic in it ends the task, not the worker. For work that never
  // blocks.
  void spawn(std::function<void()> task);
  // Runs `task` on the blocking pool.
  void spawn_blocking(std::function<void()> task);
  // Lets the queued work finish, then joins the workers and the blocking pool.
  void stop();

 private:
  AsyncRuntime() : guard_(context_.get_executor()) {}
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<velto_base::Thread> workers_;
  BlockingPool blocking_;
};

}  // namespace shell::runtime
