#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "qz_core/settings.hpp"
#include "velto_base/error.hpp"

namespace qz_core {

// A latest-value channel: the sender replaces one value, every receiver reads the newest one
// whenever it likes. Reading copies under a read lock and never waits for a new value.
namespace detail {
template <class T>
struct LatestState {
  explicit LatestState(T v) : value(std::move(v)) {}
  mutable std::shared_mutex mu;
  T value;
  std::atomic<std::size_t> receivers{0};
};
}  // namespace detail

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
  explicit LatestReceiver(std::shared_ptr<detail::LatestState<T>> s) : state_(std::move(s)) { attach(); }
  void attach() {
    if (state_) state_->receivers.fetch_add(1, std::memory_order_acq_rel);
  }
  std::shared_ptr<detail::LatestState<T>> state_;
};

template <class T>
class LatestSender {
 public:
  explicit LatestSender(T initial) : state_(std::make_shared<detail::LatestState<T>>(std::move(initial))) {}

  // Replaces the value. It is kept even when no receiver is left to read it (a receiver made
  // later starts from it), but the send then fails with "channel closed".
  velto_base::Status send(T value) {
    {
      std::unique_lock lock(state_->mu);
      state_->value = std::move(value);
    }
    if (state_->receivers.load(std::memory_order_acquire) == 0) return velto_base::fail("channel closed");
    return {};
  }

  LatestReceiver<T> subscribe() const { return LatestReceiver<T>(state_); }

  T current() const {
    std::shared_lock lock(state_->mu);
    return state_->value;
  }

 private:
  std::shared_ptr<detail::LatestState<T>> state_;
};

// The retention-policy channel: the core handle holds the sender (first value: the policy of the
// settings loaded at start; then one per settings save), the retention loop a receiver.
using PolicySender = LatestSender<RetentionPolicy>;
using PolicyReceiver = LatestReceiver<RetentionPolicy>;

}  // namespace qz_core
