#include "health/subscriber.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace app::health {

boost::asio::awaitable<void> clip_status_subscriber(std::function<void(const HealthEvent&)> tick,
                                                    StopFlag stop, std::chrono::milliseconds poll) {
  auto receiver = qz_core::notify::subscribe_clip_status();
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    if (stop && stop->load()) co_return;
    auto got = receiver.try_recv();
    const bool empty = !got && got.error().kind == velto_base::RecvError::Kind::Empty;
    if (!on_clip_status(got, tick, std::chrono::steady_clock::now())) co_return;
    if (!empty) continue;
    timer.expires_after(poll);
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
}

void spawn_clip_status_subscriber(const boost::asio::any_io_executor& executor,
                                  std::function<void(const HealthEvent&)> tick, StopFlag stop,
                                  std::chrono::milliseconds poll) {
  boost::asio::co_spawn(executor, clip_status_subscriber(std::move(tick), std::move(stop), poll),
                        boost::asio::detached);
}

}  // namespace app::health
