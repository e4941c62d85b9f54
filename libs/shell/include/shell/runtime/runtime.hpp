#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "velto_base/error.hpp"

namespace shell::runtime {

// The shell's async runtime: a pool of worker threads ("async-worker") running one Asio
// context, where the asynchronous commands and the background tasks of the setup run. Never the
// GTK main thread.
class AsyncRuntime {
 public:
  // `threads` 0: one per processor, at least two.
  static velto_base::Result<std::unique_ptr<AsyncRuntime>> start(std::size_t threads = 0);
  ~AsyncRuntime();
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  // For coroutines: co_spawn(runtime.executor(), ...).
  boost::asio::any_io_executor executor() { return context_.get_executor(); }
  // Runs `task` on a worker; a panic in it ends the task, not the worker.
  void spawn(std::function<void()> task);
  // Lets the queued work finish, then joins the workers.
  void stop();

 private:
  AsyncRuntime() : guard_(context_.get_executor()) {}
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> workers_;
};

}  // namespace shell::runtime
