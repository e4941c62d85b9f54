#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "velto_base/error.hpp"

namespace qz_core::notify {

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

// The final clip status of a trade whose clip job has finished.
struct ClipStatusEvent {
  std::string trade_id;
  std::string status;  // "ready", "no_footage" or "failed"

  friend bool operator==(const ClipStatusEvent&, const ClipStatusEvent&) = default;
};

inline constexpr std::size_t kClipStatusCapacity = 64;

using ClipStatusChannel = BroadcastChannel<ClipStatusEvent>;
using ClipStatusReceiver = ClipStatusChannel::Receiver;

// The process-wide clip-status channel, made on first use.
ClipStatusChannel& clip_status_channel();
// Sends {trade_id, status}; dropped silently when nobody listens. Never fails, never waits.
void publish_clip_status(std::string_view trade_id, std::string_view status);
// A receiver of the statuses published from now on.
ClipStatusReceiver subscribe_clip_status();

}  // namespace qz_core::notify

namespace qz_core::orchestrator {

// Mixes two audio tracks (first, second) into the output file.
using MixdownFn =
    std::function<velto_base::Status(const std::filesystem::path& first, const std::filesystem::path& second,
                                     const std::filesystem::path& output)>;

// A write-once cell for the mixdown operation: the first value set stays; reading takes no lock.
class MixdownSlot {
 public:
  MixdownSlot() = default;
  MixdownSlot(const MixdownSlot&) = delete;
  MixdownSlot& operator=(const MixdownSlot&) = delete;

  // Stores `fn` when the slot is empty; answers whether it did.
  bool set(MixdownFn fn);
  // The stored operation, or nullptr while the slot is empty.
  const MixdownFn* get() const { return published_.load(std::memory_order_acquire); }

 private:
  std::once_flag once_;
  MixdownFn fn_;
  std::atomic<const MixdownFn*> published_{nullptr};
};

// The process-wide slot that start-up fills with the recorder's mixdown.
MixdownSlot& mixdown_slot();
// First registration wins; later ones are ignored without a report.
void register_mixdown(MixdownFn fn);
// The registered mixdown, or nullptr when none was registered.
const MixdownFn* registered_mixdown();

}  // namespace qz_core::orchestrator
