#pragma once

// The plumbing between the connector's tasks: a latest-value channel whose readers can await a
// change, and an unbounded first-in-first-out queue whose sends never wait. Both may be used from
// any thread; waits are coroutines on the caller's executor and can be cancelled (raced).

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tradovate_connector::runtime {

namespace detail {

// Wakes one waiting reader; a wake-up sent while nobody waits is kept (one at most).
class Notifier {
 public:
  explicit Notifier(const boost::asio::any_io_executor& ex) : channel_(ex, 1) {}
  void notify() { channel_.try_send(boost::system::error_code{}); }
  boost::asio::awaitable<void> wait() { co_await channel_.async_receive(boost::asio::use_awaitable); }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  std::mutex mu;
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  std::vector<std::weak_ptr<Notifier>> waiters;

  void wake_all(std::unique_lock<std::mutex>& lock) {
    std::vector<std::shared_ptr<Notifier>> wake;
    for (auto& w : waiters)
      if (auto n = w.lock()) wake.push_back(std::move(n));
    lock.unlock();
    for (auto& n : wake)
      n->notify();
  }
};

template <class T>
struct QueueState {
  std::mutex mu;
  std::deque<T> items;
  std::size_t senders = 0;
  bool receiver_alive = true;
  std::shared_ptr<Notifier> notifier;
};

}  // namespace detail

// What a loop waiting on several sources at once sleeps on: every source it watches wakes it.
using Waker = detail::Notifier;

template <class T>
class WatchReceiver;

// The sending side of a latest-value channel. Dropping it wakes every reader.
template <class T>
class WatchSender {
 public:
  explicit WatchSender(T initial) : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    release();
    state_ = std::move(o.state_);
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() { release(); }

  // Replaces the value and wakes every reader waiting for a change.
  void send(T value) {
    std::unique_lock lock(state_->mu);
    state_->value = std::move(value);
    ++state_->version;
    state_->wake_all(lock);
  }
  T current() const {
    std::lock_guard lock(state_->mu);
    return state_->value;
  }
  // A reader that has seen the current value.
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

 private:
  void release() {
    if (!state_) return;
    std::unique_lock lock(state_->mu);
    state_->sender_alive = false;
    state_->wake_all(lock);
  }
  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
class WatchReceiver {
 public:
  WatchReceiver(const WatchReceiver& o) : state_(o.state_), seen_(o.seen_) {}
  WatchReceiver& operator=(const WatchReceiver& o) {
    state_ = o.state_;
    seen_ = o.seen_;
    notifier_.reset();
    return *this;
  }
  WatchReceiver(WatchReceiver&&) noexcept = default;
  WatchReceiver& operator=(WatchReceiver&&) noexcept = default;

  // A copy of the newest value.
  T current() const {
    std::lock_guard lock(state_->mu);
    return state_->value;
  }
  // Completes with true once the value changed after this reader last looked (also a change made
  // before the wait began), marking it seen; with false once the sender is gone.
  boost::asio::awaitable<bool> changed() {
    auto ex = co_await boost::asio::this_coro::executor;
    for (;;) {
      {
        std::lock_guard lock(state_->mu);
        if (state_->version != seen_) {
          seen_ = state_->version;
          co_return true;
        }
        if (!state_->sender_alive) co_return false;
        if (!notifier_) {
          notifier_ = std::make_shared<detail::Notifier>(ex);
          std::erase_if(state_->waiters, [](const auto& w) { return w.expired(); });
          state_->waiters.push_back(notifier_);
        }
      }
      co_await notifier_->wait();
    }
  }
  bool sender_alive() const {
    std::lock_guard lock(state_->mu);
    return state_->sender_alive;
  }
  // Without waiting: true when changed() would complete now (a change not yet seen, marked seen
  // here, or the sender gone).
  bool poll() {
    std::lock_guard lock(state_->mu);
    if (state_->version != seen_) {
      seen_ = state_->version;
      return true;
    }
    return !state_->sender_alive;
  }
  // Every later change, and the sender's loss, also wakes `waker`.
  void wake(const std::shared_ptr<Waker>& waker) {
    std::lock_guard lock(state_->mu);
    std::erase_if(state_->waiters, [](const auto& w) { return w.expired(); });
    state_->waiters.push_back(waker);
  }

 private:
  friend class WatchSender<T>;
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {
    std::lock_guard lock(state_->mu);
    seen_ = state_->version;
  }
  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
  std::shared_ptr<detail::Notifier> notifier_;
};

template <class T>
class QueueReceiver;

// A sending end of an unbounded queue; sending never waits. The queue closes for the receiver
// when every sender is gone, and for the senders when the receiver is gone.
template <class T>
class QueueSender {
 public:
  QueueSender(const QueueSender& o) : state_(o.state_) { attach(); }
  QueueSender& operator=(const QueueSender& o) {
    if (this != &o) {
      detach();
      state_ = o.state_;
      attach();
    }
    return *this;
  }
  QueueSender(QueueSender&& o) noexcept : state_(std::move(o.state_)) {}
  QueueSender& operator=(QueueSender&& o) noexcept {
    if (this != &o) {
      detach();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~QueueSender() { detach(); }

  // False (the item dropped) when the receiver is gone.
  bool send(T item) {
    std::shared_ptr<detail::Notifier> wake;
    {
      std::lock_guard lock(state_->mu);
      if (!state_->receiver_alive) return false;
      state_->items.push_back(std::move(item));
      wake = state_->notifier;
    }
    if (wake) wake->notify();
    return true;
  }
  bool closed() const {
    std::lock_guard lock(state_->mu);
    return !state_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> make_queue();
  explicit QueueSender(std::shared_ptr<detail::QueueState<T>> s) : state_(std::move(s)) { attach(); }
  void attach() {
    std::lock_guard lock(state_->mu);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;
    std::shared_ptr<detail::Notifier> wake;
    {
      std::lock_guard lock(state_->mu);
      if (--state_->senders == 0) wake = state_->notifier;
    }
    if (wake) wake->notify();
    state_.reset();
  }
  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
class QueueReceiver {
 public:
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& o) noexcept {
    if (this != &o) {
      close();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  QueueReceiver(const QueueReceiver&) = delete;
  QueueReceiver& operator=(const QueueReceiver&) = delete;
  ~QueueReceiver() { close(); }

  // The next item; none once the queue is empty and every sender is gone.
  boost::asio::awaitable<std::optional<T>> receive() {
    auto ex = co_await boost::asio::this_coro::executor;
    for (;;) {
      std::shared_ptr<detail::Notifier> notifier;
      {
        std::lock_guard lock(state_->mu);
        if (!state_->items.empty()) {
          T item = std::move(state_->items.front());
          state_->items.pop_front();
          co_return std::optional<T>(std::move(item));
        }
        if (state_->senders == 0) co_return std::nullopt;
        if (!state_->notifier) state_->notifier = std::make_shared<detail::Notifier>(ex);
        notifier = state_->notifier;
      }
      co_await notifier->wait();
    }
  }
  // The next item if one is queued, without waiting.
  std::optional<T> try_receive() {
    std::lock_guard lock(state_->mu);
    if (state_->items.empty()) return std::nullopt;
    T item = std::move(state_->items.front());
    state_->items.pop_front();
    return item;
  }
  // True once the queue is empty and every sender is gone: nothing more will come.
  bool drained() const {
    std::lock_guard lock(state_->mu);
    return state_->items.empty() && state_->senders == 0;
  }
  // Every later send, and the loss of the last sender, wakes `waker` (in place of receive()'s own).
  void wake(std::shared_ptr<Waker> waker) {
    std::lock_guard lock(state_->mu);
    state_->notifier = std::move(waker);
  }
  // Closes the queue for the senders; items still queued stay readable.
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    state_->receiver_alive = false;
  }

 private:
  template <class U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> make_queue();
  explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue() {
  auto state = std::make_shared<detail::QueueState<T>>();
  return {QueueSender<T>(state), QueueReceiver<T>(state)};
}

}  // namespace tradovate_connector::runtime
