#include "tradovate_connector/runtime/channels.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "fakes/async_runtime.hpp"
#include "tradovate_connector/runtime/timings.hpp"

namespace tradovate_connector::runtime {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using boost::asio::awaitable;

TEST(Watch, ChangesSenderLossAndCopies) {
  fakes::AsyncRuntime rt;
  WatchSender<int> tx(1);
  auto rx = tx.subscribe();
  EXPECT_EQ(rx.current(), 1);
  tx.send(2);  // before the wait: still a change this reader has not seen
  EXPECT_TRUE(rt.run([](WatchReceiver<int>& r) -> awaitable<bool> { co_return co_await r.changed(); }(rx)));
  EXPECT_EQ(rx.current(), 2);

  // A reader waiting on another thread wakes at the next change.
  auto waiting =
      rt.spawn([](WatchReceiver<int> r) -> awaitable<bool> { co_return co_await r.changed(); }(rx));
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  tx.send(3);
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(waiting.get());

  auto other = tx.subscribe();
  auto gone =
      rt.spawn([](WatchReceiver<int> r) -> awaitable<bool> { co_return co_await r.changed(); }(other));
  { WatchSender<int> dropped = std::move(tx); }
  ASSERT_EQ(gone.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(gone.get());
  EXPECT_EQ(other.current(), 3);
}

TEST(Watch, ARacedWaitCanBeCancelledAndWaitedAgain) {
  fakes::AsyncRuntime rt;
  WatchSender<bool> stop(false);
  auto rx = stop.subscribe();
  auto clock = steady_clock();
  auto first = rt.run([](WatchReceiver<bool>& r, std::shared_ptr<Clock> c) -> awaitable<std::size_t> {
    auto woke = co_await (c->sleep(20ms) || r.changed());
    co_return woke.index();
  }(rx, clock));
  EXPECT_EQ(first, 0u);  // the sleep won
  auto second = rt.spawn([](WatchReceiver<bool>& r, std::shared_ptr<Clock> c) -> awaitable<std::size_t> {
    auto woke = co_await (c->sleep(30s) || r.changed());
    co_return woke.index();
  }(rx, clock));
  std::this_thread::sleep_for(20ms);
  stop.send(true);
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(second.get(), 1u);
}

TEST(Queue, OrderClosingAndWakeUps) {
  fakes::AsyncRuntime rt;
  auto [tx, rx] = make_queue<std::string>();
  EXPECT_TRUE(tx.send("a"));
  EXPECT_TRUE(tx.send("b"));
  EXPECT_EQ(rx.try_receive(), "a");
  auto take = [](QueueReceiver<std::string>& r) -> awaitable<std::optional<std::string>> {
    co_return co_await r.receive();
  };
  EXPECT_EQ(rt.run(take(rx)), "b");
  auto waiting = rt.spawn(take(rx));
  EXPECT_EQ(waiting.wait_for(30ms), std::future_status::timeout);
  std::thread([t = tx] mutable { t.send("c"); }).join();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), "c");

  // Closed for the reader when every sender is gone, after what was queued.
  auto copy = tx;
  copy.send("d");
  { auto gone = std::move(tx); }
  EXPECT_EQ(rt.run(take(rx)), "d");
  auto last = rt.spawn(take(rx));
  EXPECT_EQ(last.wait_for(30ms), std::future_status::timeout);
  { auto gone = std::move(copy); }
  ASSERT_EQ(last.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(last.get(), std::nullopt);
}

TEST(Queue, ClosedForSendersWhenTheReceiverIsGone) {
  auto [tx, rx] = make_queue<int>();
  EXPECT_FALSE(tx.closed());
  rx.close();
  EXPECT_TRUE(tx.closed());
  EXPECT_FALSE(tx.send(1));
  auto [tx2, rx2] = make_queue<int>();
  { auto gone = std::move(rx2); }
  EXPECT_FALSE(tx2.send(1));
}

}  // namespace
}  // namespace tradovate_connector::runtime
