#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <set>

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

}  // namespace
