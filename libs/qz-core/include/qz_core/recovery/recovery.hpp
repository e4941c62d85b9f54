#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "qz_core/orchestrator/orchestrator.hpp"
#include "velto_base/error.hpp"

namespace qz_core::store {
class Store;
}

namespace qz_core::recovery {

// ---- In-flight counter -------------------------------------------------------------------
//
// Counts the clip jobs (and the start-up sweep) that are running, so that an orderly exit can
// wait for them. One counter per process, shared through an InflightHandle; every guard holds a
// copy of the handle, so the counter outlives its guards.

using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

class InflightCounter;
class InflightGuard;
using InflightHandle = std::shared_ptr<InflightCounter>;

InflightGuard inflight_enter(const InflightHandle& counter);
void inflight_leave(InflightCounter& counter);
std::size_t inflight_count(const InflightCounter& counter);
bool wait_inflight_drained(const InflightCounter& counter, std::chrono::nanoseconds timeout);

class InflightCounter {
 public:
  // `now` is the monotonic clock the drain wait measures its deadline on; empty means
  // std::chrono::steady_clock. A test clock moves with wake_waiters().
  explicit InflightCounter(SteadyNow now = {});
  InflightCounter(const InflightCounter&) = delete;
  InflightCounter& operator=(const InflightCounter&) = delete;

  // Wakes every drain waiter so that it tests the count and the deadline again (as a release
  // does); for a test clock that has just moved.
  void wake_waiters();

 private:
  friend InflightGuard inflight_enter(const InflightHandle& counter);
  friend void inflight_leave(InflightCounter& counter);
  friend std::size_t inflight_count(const InflightCounter& counter);
  friend bool wait_inflight_drained(const InflightCounter& counter, std::chrono::nanoseconds timeout);

  mutable std::mutex mu_;
  mutable std::condition_variable released_;
  std::size_t count_ = 0;
  SteadyNow now_;
};

// A counter at 0.
InflightHandle make_inflight_counter(SteadyNow now = {});

// One share of the count, given back exactly once: when the guard is destroyed (whichever way its
// holder ends, unwinding included) or release() is called first. A moved-from guard holds nothing.
class InflightGuard {
 public:
  InflightGuard() = default;
  InflightGuard(InflightGuard&& other) noexcept = default;
  InflightGuard& operator=(InflightGuard&& other) noexcept;
  InflightGuard(const InflightGuard&) = delete;
  InflightGuard& operator=(const InflightGuard&) = delete;
  ~InflightGuard() { release(); }

  void release();
  bool held() const { return counter_ != nullptr; }

 private:
  friend InflightGuard inflight_enter(const InflightHandle& counter);
  explicit InflightGuard(InflightHandle counter) : counter_(std::move(counter)) {}
  InflightHandle counter_;
};

// Count + 1; the guard gives it back.
InflightGuard inflight_enter(const InflightHandle& counter);
// Count - 1 (a count of 0 stays 0) and every waiter woken. Run by releasing a guard.
void inflight_leave(InflightCounter& counter);
std::size_t inflight_count(const InflightCounter& counter);
// True as soon as the count is 0; false once `timeout` has passed on the monotonic clock with the
// count still above 0. Sleeps on the condition variable between releases; never polls.
bool wait_inflight_drained(const InflightCounter& counter, std::chrono::nanoseconds timeout);

// ---- Pending-clip recovery ---------------------------------------------------------------

// True for the names of what cuts and muxes write beside a clip until they are done: a cut's
// "*.cut.tmp", a mux's "*.mux.tmp", and the sound tracks a mux bakes from (".mux-*.m4a").
bool is_clip_temporary(std::string_view file_name);

// Removes the temporaries (is_clip_temporary) that an earlier run, killed part-way through a cut
// or a mux, left in the clips folder's tree; only those last written before `before`, so that a
// job of this run that is writing one keeps it. Only regular files go; links are neither removed
// nor followed. Answers how many were removed.
std::size_t remove_clip_temporaries(const std::filesystem::path& clips_root,
                                    std::filesystem::file_time_type before);

// Re-cuts every trade still 'pending' (an earlier run ended before its clip job finished) from
// the footage on disk, one after another and without waiting for footage, and gives each its
// final clip status; first removes the clip temporaries an earlier run left. Answers the number
// of pending trades handled, whatever their outcome; fails only when the pending trades cannot be
// read.
velto_base::Result<std::size_t> sweep_pending(store::Store& store, const std::filesystem::path& sessions_root,
                                              const std::filesystem::path& clips_root,
                                              orchestrator::ClipTiming timing);

// ---- Footage locations -------------------------------------------------------------------

// sessions_root / session_id / source_id / "index.jsonl"
std::filesystem::path index_path(const std::filesystem::path& sessions_root, std::string_view session_id,
                                 std::string_view source_id);

}  // namespace qz_core::recovery
