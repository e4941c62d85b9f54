#pragma once

// How a task waits on several sources at once: every source wakes one Waker, and on each wake-up
// the arms are polled in turn from a randomly chosen one, so that none is favoured; the first that
// is ready wins. Nothing is consumed from a source that does not win, and no operation is
// cancelled but the sleep itself.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tradovate_connector/runtime/channels.hpp"

namespace tradovate_connector::runtime {

using TimePoint = std::chrono::steady_clock::time_point;

// An arm answers a result when it is ready, none otherwise; it never waits.
template <class R>
using Arm = std::function<std::optional<R>()>;

// Sleeps until the waker is woken or `wake_by` has come.
boost::asio::awaitable<void> sleep_on(Waker& waker, std::optional<TimePoint> wake_by);

// A uniformly chosen index below `arms`.
std::size_t random_start(std::size_t arms);

// The earlier of two optional instants.
inline std::optional<TimePoint> earliest(std::optional<TimePoint> a, std::optional<TimePoint> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

template <class R>
boost::asio::awaitable<R> select_arms(Waker& waker, std::optional<TimePoint> wake_by,
                                      std::vector<Arm<R>> arms) {
  for (;;) {
    std::size_t start = random_start(arms.size());
    for (std::size_t k = 0; k < arms.size(); ++k)
      if (std::optional<R> r = arms[(start + k) % arms.size()]()) co_return std::move(*r);
    co_await sleep_on(waker, wake_by);
  }
}

// The result of the first ready arm. Timed arms compare the steady clock with their instant;
// `wake_by` is the earliest of those instants. Not itself a coroutine: g++ 12 destroys a closure
// or a braced temporary passed straight to a coroutine twice, so the arms reach one as a vector
// built here.
template <class R, class... A>
boost::asio::awaitable<R> select(Waker& waker, std::optional<TimePoint> wake_by, A... arms) {
  std::vector<Arm<R>> polled;
  polled.reserve(sizeof...(A));
  (polled.emplace_back(std::move(arms)), ...);
  return select_arms<R>(waker, wake_by, std::move(polled));
}

}  // namespace tradovate_connector::runtime
