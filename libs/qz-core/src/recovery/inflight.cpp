#include <algorithm>
#include <utility>

#include "qz_core/recovery/recovery.hpp"

namespace qz_core::recovery {

InflightCounter::InflightCounter(SteadyNow now)
    : now_(now ? std::move(now) : SteadyNow([] { return std::chrono::steady_clock::now(); })) {}

void InflightCounter::wake_waiters() {
  // Taken so that a waiter between its test and its sleep cannot miss the wake-up.
  std::lock_guard lock(mu_);
  released_.notify_all();
}

InflightHandle make_inflight_counter(SteadyNow now) {
  return std::make_shared<InflightCounter>(std::move(now));
}

InflightGuard& InflightGuard::operator=(InflightGuard&& other) noexcept {
  if (this != &other) {
    release();
    counter_ = std::move(other.counter_);
  }
  return *this;
}

void InflightGuard::release() {
  if (auto counter = std::exchange(counter_, nullptr)) inflight_leave(*counter);
}

InflightGuard inflight_enter(const InflightHandle& counter) {
  {
    std::lock_guard lock(counter->mu_);
    ++counter->count_;
  }
  return InflightGuard(counter);
}

void inflight_leave(InflightCounter& counter) {
  std::lock_guard lock(counter.mu_);
  if (counter.count_ > 0) --counter.count_;
  counter.released_.notify_all();
}

std::size_t inflight_count(const InflightCounter& counter) {
  std::lock_guard lock(counter.mu_);
  return counter.count_;
}

bool wait_inflight_drained(const InflightCounter& counter, std::chrono::nanoseconds timeout) {
  const auto start = counter.now_();
  // A negative timeout is none; one beyond the clock's range waits as long as the clock goes.
  if (timeout < std::chrono::nanoseconds::zero()) timeout = std::chrono::nanoseconds::zero();
  const auto room = std::chrono::steady_clock::time_point::max() - start;
  const auto deadline = timeout >= room ? std::chrono::steady_clock::time_point::max() : start + timeout;
  std::unique_lock lock(counter.mu_);
  for (;;) {
    if (counter.count_ == 0) return true;
    const auto now = counter.now_();
    if (now >= deadline) return false;
    // Spurious wake-ups and releases that leave the count above 0 just test again.
    // Each sleep is capped so that the libraries' own deadline arithmetic cannot overflow.
    counter.released_.wait_for(
        lock, std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::hours(24)));
  }
}

std::filesystem::path index_path(const std::filesystem::path& sessions_root, std::string_view session_id,
                                 std::string_view source_id) {
  return sessions_root / session_id / source_id / "index.jsonl";
}

}  // namespace qz_core::recovery
