#pragma once

// Channels between threads: a bounded broadcast, a latest-value cell and a one-shot reply.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <utility>

#include "velto_base/error.hpp"

namespace velto_base {

// What a receive gives instead of a message.
struct RecvError {
  enum class Kind {
    Lagged,  // `skipped` messages were pushed out before this receiver took them
    Empty,   // nothing arrived in the time given, or the wait was stopped
    Closed,  // the channel is gone and everything it held has been taken
  };
  Kind kind;
  std::uint64_t skipped = 0;

  friend bool operator==(const RecvError&, const RecvError&) = default;
};

// A bounded broadcast channel: every receiver sees every message sent after it subscribed, in
// send order. The channel holds the last `capacity` messages; a receiver that falls further
// behind is told once how many it missed and then goes on with the oldest message still held.
// A send with no receiver is dropped. Sending never waits for a receiver.
template <class T>
class BroadcastChannel {
  struct State {
    explicit State(std::size_t cap) : capacity(cap) {}
    const std::size_t capacity;
    std::mutex mu;
    std::condition_variable_any cv;
    std::deque<T> held;          // the newest `capacity` messages
    std::uint64_t next_seq = 0;  // number the next message will get
    std::size_t receivers = 0;
    bool closed = false;

    std::uint64_t oldest_seq() const { return next_seq - held.size(); }
  };

 public:
  class Receiver {
   public:
    Receiver(Receiver&& other) noexcept
        : state_(std::exchange(other.state_, nullptr)), cursor_(other.cursor_) {}
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        release();
        state_ = std::exchange(other.state_, nullptr);
        cursor_ = other.cursor_;
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    // The next message without waiting.
    std::expected<T, RecvError> try_recv() {
      std::unique_lock lock(state_->mu);
      return take(lock);
    }

    // Waits until a message arrives or `stop` is requested (then Empty).
    std::expected<T, RecvError> recv(std::stop_token stop = {}) {
      std::unique_lock lock(state_->mu);
      state_->cv.wait(lock, stop, [&] { return ready(); });
      return take(lock);
    }

    // Waits at most `timeout`.
    template <class Rep, class Period>
    std::expected<T, RecvError> recv_for(std::chrono::duration<Rep, Period> timeout) {
      std::unique_lock lock(state_->mu);
      state_->cv.wait_for(lock, timeout, [&] { return ready(); });
      return take(lock);
    }

   private:
    friend class BroadcastChannel;
    Receiver(std::shared_ptr<State> state, std::uint64_t cursor)
        : state_(std::move(state)), cursor_(cursor) {}

    bool ready() const { return cursor_ < state_->next_seq || state_->closed; }

    std::expected<T, RecvError> take(std::unique_lock<std::mutex>&) {
      State& s = *state_;
      if (cursor_ < s.oldest_seq()) {
        std::uint64_t skipped = s.oldest_seq() - cursor_;
        cursor_ = s.oldest_seq();
        return std::unexpected(RecvError{RecvError::Kind::Lagged, skipped});
      }
      if (cursor_ < s.next_seq) {
        T message = s.held[static_cast<std::size_t>(cursor_ - s.oldest_seq())];
        ++cursor_;
        return message;
      }
      return std::unexpected(RecvError{s.closed ? RecvError::Kind::Closed : RecvError::Kind::Empty});
    }

    void release() {
      if (!state_) return;
      std::lock_guard lock(state_->mu);
      --state_->receivers;
      state_.reset();
    }

    std::shared_ptr<State> state_;
    std::uint64_t cursor_ = 0;  // sequence number of the next message to take
  };

  explicit BroadcastChannel(std::size_t capacity)
      : state_(std::make_shared<State>(capacity == 0 ? 1 : capacity)) {}
  BroadcastChannel(const BroadcastChannel&) = delete;
  BroadcastChannel& operator=(const BroadcastChannel&) = delete;
  ~BroadcastChannel() {
    {
      std::lock_guard lock(state_->mu);
      state_->closed = true;
    }
    state_->cv.notify_all();
  }

  // Sends to every current receiver; answers how many there were (0: the message was dropped).
  std::size_t send(T message) {
    std::size_t receivers;
    {
      std::lock_guard lock(state_->mu);
      receivers = state_->receivers;
      if (receivers == 0) return 0;
      if (state_->held.size() == state_->capacity) state_->held.pop_front();
      state_->held.push_back(std::move(message));
      ++state_->next_seq;
    }
    state_->cv.notify_all();
    return receivers;
  }

  // A receiver of the messages sent from now on.
  Receiver subscribe() {
    std::lock_guard lock(state_->mu);
    ++state_->receivers;
    return Receiver(state_, state_->next_seq);
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mu);
    return state_->receivers;
  }

 private:
  std::shared_ptr<State> state_;
};

// A latest-value channel: the sender replaces one value, every receiver reads the newest one
// whenever it likes. Reading copies under a read lock and never waits for a new value.
namespace channel_detail {
template <class T>
struct LatestState {
  explicit LatestState(T v) : value(std::move(v)) {}
  mutable std::shared_mutex mu;
  T value;
  std::atomic<std::size_t> receivers{0};
};
}  // namespace channel_detail

template <class T>
class LatestReceiver {
 public:
  LatestReceiver(const LatestReceiver& o) : state_(o.state_) { attach(); }
  LatestReceiver(LatestReceiver&& o) noexcept : state_(std::move(o.state_)) {}
  LatestReceiver& operator=(LatestReceiver o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~LatestReceiver() {
    if (state_) state_->receivers.fetch_sub(1, std::memory_order_acq_rel);
  }

  // A copy of the newest value.
  T current() const {
    std::shared_lock lock(state_->mu);
    return state_->value;
  }

 private:
  template <class>
  friend class LatestSender;
  explicit LatestReceiver(std::shared_ptr<channel_detail::LatestState<T>> s) : state_(std::move(s)) {
    attach();
  }
  void attach() {
    if (state_) state_->receivers.fetch_add(1, std::memory_order_acq_rel);
  }
  std::shared_ptr<channel_detail::LatestState<T>> state_;
};

template <class T>
class LatestSender {
 public:
  explicit LatestSender(T initial)
      : state_(std::make_shared<channel_detail::LatestState<T>>(std::move(initial))) {}

  // Replaces the value. It is kept even when no receiver is left to read it (a receiver made
  // later starts from it), but the send then fails with "channel closed".
  Status send(T value) {
    {
      std::unique_lock lock(state_->mu);
      state_->value = std::move(value);
    }
    if (state_->receivers.load(std::memory_order_acquire) == 0) return fail("channel closed");
    return {};
  }

  LatestReceiver<T> subscribe() const { return LatestReceiver<T>(state_); }

  T current() const {
    std::shared_lock lock(state_->mu);
    return state_->value;
  }

 private:
  std::shared_ptr<channel_detail::LatestState<T>> state_;
};

// A one-shot reply channel: one sender hands over at most one value to one receiver, which may
// wait for it with a time limit. Dropping the sender without a value closes the channel.
enum class ReplyFailure {
  Closed,   // the sender was dropped without a value
  Timeout,  // nothing came in the time given
};

namespace channel_detail {
template <class T>
struct ReplyState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
};
}  // namespace channel_detail

template <class T>
class ReplyReceiver;

template <class T>
class ReplySender {
 public:
  ReplySender() = default;
  ReplySender(ReplySender&& other) noexcept : state_(std::move(other.state_)) {}
  ReplySender& operator=(ReplySender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ~ReplySender() { close(); }

  // Hands the value over; false when the receiver is gone (the value is dropped).
  bool send(T value) && {
    if (!state_) return false;
    bool delivered;
    {
      std::lock_guard lock(state_->mu);
      delivered = !state_->receiver_gone;
      if (delivered) state_->value = std::move(value);
      state_->sender_gone = true;
    }
    state_->cv.notify_all();
    state_.reset();
    return delivered;
  }

 private:
  template <class U>
  friend std::pair<ReplySender<U>, ReplyReceiver<U>> make_reply();
  explicit ReplySender(std::shared_ptr<channel_detail::ReplyState<T>> s) : state_(std::move(s)) {}
  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mu);
      state_->sender_gone = true;
    }
    state_->cv.notify_all();
    state_.reset();
  }
  std::shared_ptr<channel_detail::ReplyState<T>> state_;
};

template <class T>
class ReplyReceiver {
 public:
  using Failure = ReplyFailure;

  ReplyReceiver() = default;
  ReplyReceiver(ReplyReceiver&&) noexcept = default;
  ReplyReceiver& operator=(ReplyReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ReplyReceiver(const ReplyReceiver&) = delete;
  ReplyReceiver& operator=(const ReplyReceiver&) = delete;
  ~ReplyReceiver() { release(); }

  // Waits at most `timeout` for the value.
  std::expected<T, Failure> recv_for(std::chrono::nanoseconds timeout) {
    if (!state_) return std::unexpected(Failure::Closed);
    std::unique_lock lock(state_->mu);
    state_->cv.wait_for(lock, timeout, [&] { return state_->value.has_value() || state_->sender_gone; });
    if (state_->value) {
      T v = std::move(*state_->value);
      state_->value.reset();
      return v;
    }
    return std::unexpected(state_->sender_gone ? Failure::Closed : Failure::Timeout);
  }
  // The value when it has come, without waiting.
  std::expected<T, Failure> try_recv() { return recv_for(std::chrono::nanoseconds(0)); }

 private:
  template <class U>
  friend std::pair<ReplySender<U>, ReplyReceiver<U>> make_reply();
  explicit ReplyReceiver(std::shared_ptr<channel_detail::ReplyState<T>> s) : state_(std::move(s)) {}
  void release() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    state_->receiver_gone = true;
  }
  std::shared_ptr<channel_detail::ReplyState<T>> state_;
};

template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> make_reply() {
  auto state = std::make_shared<channel_detail::ReplyState<T>>();
  return {ReplySender<T>(state), ReplyReceiver<T>(state)};
}

}  // namespace velto_base
