#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "qz_core/recovery.hpp"

using namespace qz_core::recovery;
using namespace std::chrono_literals;

namespace {

// A monotonic clock that moves only when the test says so; moving it wakes the counter's waiters.
struct TestClock {
  std::atomic<std::int64_t> ns{1'000'000'000};
  std::atomic<int> reads{0};
  InflightCounter* counter = nullptr;

  SteadyNow fn() {
    return [this] {
      ++reads;
      return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns.load()));
    };
  }
  // Waits until the clock has been read `n` times in all: a waiter that has read it for its
  // deadline and once more under the lock is asleep, or about to be, and cannot miss a wake-up.
  void await_reads(int n) {
    while (reads.load() < n)
      std::this_thread::yield();
  }
  void advance(std::chrono::nanoseconds d) {
    ns += d.count();
    if (counter) counter->wake_waiters();
  }
};

}  // namespace

TEST(Inflight, GuardsCountInAndOutAndNeverWrap) {
  InflightHandle c = make_inflight_counter();
  EXPECT_EQ(inflight_count(*c), 0u);
  {
    InflightGuard a = inflight_enter(c);
    InflightGuard b = inflight_enter(c);
    EXPECT_EQ(inflight_count(*c), 2u);
    InflightGuard moved = std::move(a);  // a share moves, it is not doubled
    EXPECT_FALSE(a.held());
    EXPECT_EQ(inflight_count(*c), 2u);
    b.release();
    b.release();  // once only
    EXPECT_EQ(inflight_count(*c), 1u);
  }
  EXPECT_EQ(inflight_count(*c), 0u);
  inflight_leave(*c);  // past 0 stays 0
  EXPECT_EQ(inflight_count(*c), 0u);

  // The counter outlives the handle that made it while a guard holds it.
  InflightGuard last;
  {
    InflightHandle temp = make_inflight_counter();
    last = inflight_enter(temp);
  }
  EXPECT_TRUE(last.held());
  last.release();
}

TEST(Inflight, GuardIsReleasedWhenItsHolderUnwinds) {
  InflightHandle c = make_inflight_counter();
  try {
    InflightGuard g = inflight_enter(c);
    throw std::runtime_error("job failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(inflight_count(*c), 0u);
}

TEST(Inflight, DrainWaitAnswersAtOnceWhenItCan) {
  TestClock clock;
  InflightHandle c = make_inflight_counter(clock.fn());
  EXPECT_TRUE(wait_inflight_drained(*c, 0s));  // count 0
  EXPECT_TRUE(wait_inflight_drained(*c, 10s));
  InflightGuard g = inflight_enter(c);
  EXPECT_FALSE(wait_inflight_drained(*c, 0s));  // timeout 0, count above 0
  EXPECT_FALSE(wait_inflight_drained(*c, -5s));
}

TEST(Inflight, DrainWaitEndsWhenTheLastGuardGoes) {
  TestClock clock;
  InflightHandle c = make_inflight_counter(clock.fn());
  clock.counter = c.get();
  InflightGuard first = inflight_enter(c), second = inflight_enter(c);

  auto waiter = std::async(std::launch::async, [&] { return wait_inflight_drained(*c, 10s); });
  clock.await_reads(2);
  clock.advance(2s);
  clock.await_reads(3);
  first.release();  // a release that leaves 1: the waiter tests again and sleeps again
  clock.await_reads(4);
  EXPECT_EQ(waiter.wait_for(0s), std::future_status::timeout);
  clock.advance(1s);  // second 3
  second.release();
  EXPECT_TRUE(waiter.get());
}

TEST(Inflight, DrainWaitGivesUpAtItsDeadline) {
  TestClock clock;
  InflightHandle c = make_inflight_counter(clock.fn());
  clock.counter = c.get();
  InflightGuard never = inflight_enter(c);

  auto waiter = std::async(std::launch::async, [&] { return wait_inflight_drained(*c, 10s); });
  clock.await_reads(2);
  clock.advance(9999ms);
  clock.await_reads(3);
  EXPECT_EQ(waiter.wait_for(0s), std::future_status::timeout);  // not before the deadline
  clock.advance(1ms);
  EXPECT_FALSE(waiter.get());
  EXPECT_EQ(inflight_count(*c), 1u);
}

TEST(Inflight, DrainWaitOnTheRealClock) {
  InflightHandle c = make_inflight_counter();
  InflightGuard g = inflight_enter(c);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(wait_inflight_drained(*c, 30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);

  std::thread releaser([&] {
    std::this_thread::sleep_for(10ms);
    g.release();
  });
  EXPECT_TRUE(wait_inflight_drained(*c, std::chrono::nanoseconds::max()));  // no overflow
  releaser.join();
}

TEST(Recovery, IndexPath) {
  EXPECT_EQ(index_path("/data/sessions", "s1", "monitor-1"),
            std::filesystem::path("/data/sessions/s1/monitor-1/index.jsonl"));
}
