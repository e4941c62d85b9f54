#pragma once

// A clock for the connector's waits in tests: sleeps shorter than a threshold end at once (so a
// schedule of minutes runs in milliseconds), longer ones wait for real and can be raced.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tradovate_connector/runtime/timings.hpp"

namespace fakes {

class TestClock final : public tradovate_connector::runtime::Clock {
 public:
  explicit TestClock(std::chrono::nanoseconds real_from = std::chrono::hours(24)) : real_from_(real_from) {}

  std::chrono::steady_clock::time_point now() override {
    return std::chrono::steady_clock::now() + std::chrono::nanoseconds(offset_.load());
  }
  // Moves now() on by `d`, as if that much time had passed.
  void advance(std::chrono::nanoseconds d) { offset_ += d.count(); }

  boost::asio::awaitable<void> sleep(std::chrono::nanoseconds d) override {
    {
      std::lock_guard lock(mu_);
      waits_.push_back(d);
    }
    if (d < real_from_) co_return;
    ++real_sleeps_;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_after(d);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }

  std::vector<std::chrono::nanoseconds> waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }
  int real_sleeps() const { return real_sleeps_; }
  // Waits (on the test's thread) until a real sleep has begun.
  bool wait_for_real_sleep(std::chrono::milliseconds limit) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (real_sleeps_ == 0) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

 private:
  std::chrono::nanoseconds real_from_;
  mutable std::mutex mu_;
  std::vector<std::chrono::nanoseconds> waits_;
  std::atomic<int> real_sleeps_{0};
  std::atomic<std::int64_t> offset_{0};
};

}  // namespace fakes
