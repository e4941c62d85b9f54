#pragma once

// An async runtime for the loopback listener's tests: two threads, as the program's has several.

#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "oauth_loopback/oauth_loopback.hpp"

namespace oauth_loopback_test {

// Closes every listener before its threads end.
struct Runtime {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  std::vector<std::thread> threads;
  Runtime() {
    for (int i = 0; i < 2; ++i)
      threads.emplace_back([this] { io.run(); });
  }
  ~Runtime() {
    app::oauth_loopback::close_all();
    guard.reset();
    for (auto& t : threads)
      t.join();
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
};

}  // namespace oauth_loopback_test
