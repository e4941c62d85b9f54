#include "tradovate_connector/runtime/select.hpp"

#include <random>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tradovate_connector::runtime {

boost::asio::awaitable<void> sleep_on(Waker& waker, std::optional<TimePoint> wake_by) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (!wake_by) {
    co_await waker.wait();
    co_return;
  }
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_at(*wake_by);
  co_await (waker.wait() || timer.async_wait(boost::asio::use_awaitable));
}

std::size_t random_start(std::size_t arms) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return arms <= 1 ? 0 : std::uniform_int_distribution<std::size_t>(0, arms - 1)(rng);
}

}  // namespace tradovate_connector::runtime
