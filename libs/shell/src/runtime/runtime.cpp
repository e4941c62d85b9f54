#include "shell/runtime/runtime.hpp"

#include <boost/asio/post.hpp>
#include <thread>

#include "velto_base/panic.hpp"
#include "velto_log/log.hpp"

namespace shell::runtime {
namespace {
constexpr const char* kTarget = "shell::runtime";

// Work on either pool ends alone when it panics; the thread goes on with the next.
void run_guarded(const std::function<void()>& work, const char* thread) {
  try {
    work();
  } catch (const velto_base::PanicUnwind&) {
    // The hooks ran.
  } catch (const std::exception& e) {
    velto_base::run_panic_hooks(velto_base::PanicInfo{e.what(), {__FILE__, __LINE__, 0}, thread});
  }
}
}  // namespace

// ---- the blocking pool ----

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive)
    : max_threads_(std::max<std::size_t>(1, max_threads)), keep_alive_(keep_alive) {}

BlockingPool::~BlockingPool() {
  stop();
  // Handlers of other contexts still queued here (a coroutine abandoned half-way) are dropped
  // before the members they may reach go.
  shutdown();
  destroy();
}

void BlockingPool::post(std::move_only_function<void()> work) {
  std::unique_lock lock(mutex_);
  if (stopping_ && threads_ == 0) {
    lock.unlock();
    run_guarded([&] { work(); }, "blocking-worker");
    return;
  }
  queue_.push_back(std::move(work));
  // Every thread busy: one more, so this work waits for none of theirs.
  if (idle_ < queue_.size() && threads_ < max_threads_ && !stopping_) {
    ++threads_;
    peak_ = std::max(peak_, threads_);
    lock.unlock();
    auto thread = velto_base::spawn_thread({.name = "blocking-worker"}, [this] { work_loop(); });
    if (thread) {
      thread->detach();
      return;
    }
    lock.lock();
    --threads_;
    const bool none = threads_ == 0;
    VLOG_WARN(kTarget, "blocking pool: {}", thread.error().chain());
    if (none) {
      // Nobody would ever take it: it runs here rather than not at all.
      auto mine = std::move(queue_.back());
      queue_.pop_back();
      lock.unlock();
      run_guarded([&] { mine(); }, "blocking-worker");
    }
    return;
  }
  lock.unlock();
  wake_.notify_one();
}

void BlockingPool::work_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      const bool woken = wake_.wait_for(lock, keep_alive_, [&] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woken) break;
      continue;
    }
    auto work = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    run_guarded([&] { work(); }, "blocking-worker");
    // Released here, not under the lock: what it holds may post again.
    work = nullptr;
    lock.lock();
  }
  --threads_;
  ended_.notify_all();
}

void BlockingPool::stop() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  ended_.wait(lock, [&] { return threads_ == 0; });
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

std::size_t BlockingPool::peak_threads() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

// ---- the async runtime ----

velto_base::Result<std::unique_ptr<AsyncRuntime>> AsyncRuntime::start(std::size_t threads) {
  if (threads == 0) threads = std::max<std::size_t>(2, std::thread::hardware_concurrency());
  std::unique_ptr<AsyncRuntime> rt(new AsyncRuntime());
  for (std::size_t i = 0; i < threads; ++i) {
    auto worker = velto_base::spawn_thread({.name = "async-worker"}, [ctx = &rt->context_] {
      for (;;) {
        try {
          ctx->run();
          return;
        } catch (const velto_base::PanicUnwind&) {
          // The hooks ran; the worker goes on with the next task.
        } catch (const std::exception& e) {
          velto_base::run_panic_hooks(
              velto_base::PanicInfo{e.what(), {__FILE__, __LINE__, 0}, "async-worker"});
        }
      }
    });
    if (!worker) {
      rt->stop();
      return velto_base::fail(std::move(worker.error()));
    }
    rt->workers_.push_back(std::move(*worker));
  }
  return rt;
}

AsyncRuntime::~AsyncRuntime() {
  stop();
}

void AsyncRuntime::spawn(std::function<void()> task) {
  boost::asio::post(context_, std::move(task));
}

void AsyncRuntime::spawn_blocking(std::function<void()> task) {
  blocking_.post(std::move(task));
}

void AsyncRuntime::stop() {
  guard_.reset();
  for (auto& w : workers_)
    w.join();
  workers_.clear();
  blocking_.stop();
}

}  // namespace shell::runtime
