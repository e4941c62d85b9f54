#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "shell/runtime/runtime.hpp"
#include "shell/state/state.hpp"
#include "velto_base/panic.hpp"

namespace {

struct AppStateLike {
  int n = 0;
};

TEST(StateStore, OneValuePerTypeFirstWins) {
  shell::state::StateStore store;
  EXPECT_EQ(store.get<AppStateLike>(), nullptr);
  EXPECT_TRUE(store.manage(std::make_shared<AppStateLike>(AppStateLike{1})));
  EXPECT_FALSE(store.manage(std::make_shared<AppStateLike>(AppStateLike{2})));
  EXPECT_EQ(store.get<AppStateLike>()->n, 1);
  EXPECT_TRUE(store.manage(std::make_shared<int>(7)));
  EXPECT_EQ(*store.get<int>(), 7);
}

TEST(AsyncRuntime, RunsTasksAndCoroutinesOnNamedWorkersAndSurvivesAPanic) {
  auto rt = shell::runtime::AsyncRuntime::start(2);
  ASSERT_TRUE(rt);
  auto hook = velto_base::take_panic_hook();
  velto_base::set_panic_hook([](const velto_base::PanicInfo&) {});
  std::atomic<int> done{0};
  std::mutex mutex;
  std::set<std::string> names;
  (*rt)->spawn([] { velto_base::panic("a task failed"); });
  for (int i = 0; i < 20; ++i) {
    (*rt)->spawn([&] {
      std::lock_guard lock(mutex);
      names.insert(velto_base::current_thread_name().value_or("?"));
      ++done;
    });
  }
  auto answer = boost::asio::co_spawn(
      (*rt)->executor(), []() -> boost::asio::awaitable<int> { co_return 42; }, boost::asio::use_future);
  EXPECT_EQ(answer.get(), 42);
  (*rt)->stop();
  velto_base::set_panic_hook(std::move(hook));
  EXPECT_EQ(done.load(), 20);
  EXPECT_EQ(names, std::set<std::string>{"async-worker"});
}

// Every blocking task starts at once, however many wait already, each on a thread of the pool;
// coroutines run there too, and a panicking task ends alone.
TEST(BlockingPool, NoTaskQueuesBehindTheWaitingOnes) {
  auto hook = velto_base::take_panic_hook();
  velto_base::set_panic_hook([](const velto_base::PanicInfo&) {});
  shell::runtime::BlockingPool pool;
  std::promise<void> open;
  const auto gate = open.get_future().share();
  std::atomic<int> started = 0;
  std::mutex mutex;
  std::set<std::string> names;
  constexpr int kWaiting = 12;
  for (int i = 0; i < kWaiting; ++i) {
    pool.post([&, gate] {
      {
        std::lock_guard lock(mutex);
        names.insert(velto_base::current_thread_name().value_or("?"));
      }
      ++started;
      gate.wait();
    });
  }
  pool.post([] { throw std::runtime_error("bug"); });
  auto answer = boost::asio::co_spawn(
      pool.get_executor(), []() -> boost::asio::awaitable<int> { co_return 7; }, boost::asio::use_future);
  EXPECT_EQ(answer.get(), 7) << "a coroutine waits for none of the held tasks";
  const auto late = shell::runtime::run_blocking(pool, [] { return 3; });
  ASSERT_TRUE(late);
  EXPECT_EQ(*late, 3);
  while (started.load() < kWaiting)
    std::this_thread::yield();
  EXPECT_GE(pool.peak_threads(), static_cast<std::size_t>(kWaiting + 1));
  open.set_value();
  pool.stop();
  EXPECT_EQ(pool.threads(), 0u);
  EXPECT_EQ(names, std::set<std::string>{"blocking-worker"});
  const auto failed =
      shell::runtime::run_blocking(pool, []() -> int { throw std::runtime_error("store gone"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, R"(task panicked with message "store gone")");
  velto_base::set_panic_hook(std::move(hook));
}

}  // namespace
