#include <source_location>

#include "qz_core/orchestrator/orchestrator.hpp"
#include "velto_log/log.hpp"

namespace qz_core::orchestrator {

ClipJobPool::ClipJobPool(std::size_t max_workers) : max_workers_(max_workers == 0 ? 1 : max_workers) {}

ClipJobPool::~ClipJobPool() {
  std::deque<std::move_only_function<void()>> dropped;
  std::vector<velto_base::Thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(queue_);
    threads.swap(threads_);
  }
  work_.notify_all();
  dropped.clear();  // outside the lock: a job's captures may do anything when destroyed
  for (auto& t : threads)
    t.join();
}

void ClipJobPool::submit(std::move_only_function<void()> job) {
  std::unique_lock lock(mu_);
  if (stopping_) return;
  queue_.push_back(std::move(job));
  if (idle_ >= queue_.size() || threads_.size() >= max_workers_) {
    if (threads_.size() >= max_workers_ && idle_ < queue_.size())
      VLOG_DEBUG("qz_core::orchestrator", "clip job queued: all {} workers busy", threads_.size());
    lock.unlock();
    work_.notify_one();
    return;
  }
  auto thread = velto_base::spawn_thread({.name = "clip-job"}, [this] { worker_loop(); });
  if (thread) {
    threads_.push_back(std::move(*thread));
    return;
  }
  // Without a worker the job would never run: drop it, so that what it holds (its in-flight
  // share) is given back. Its trade stays 'pending' for the next start's sweep.
  VLOG_ERROR("qz_core::orchestrator", "clip job pool: cannot start a worker: {:#}", thread.error());
  if (threads_.empty()) {
    std::move_only_function<void()> lost = std::move(queue_.back());
    queue_.pop_back();
    lock.unlock();
  }
}

void ClipJobPool::worker_loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_) return;
    std::move_only_function<void()> job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    // The panic boundary of a thread entry, per job: a job that throws ends alone.
    velto_base::detail::run_thread_body(
        std::string("clip-job"), [&job] { job(); }, std::source_location::current());
    job = nullptr;
    lock.lock();
  }
}

std::size_t ClipJobPool::workers() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

std::size_t ClipJobPool::queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

ClipJobPool& clip_job_pool() {
  static ClipJobPool* pool = new ClipJobPool();
  return *pool;
}

}  // namespace qz_core::orchestrator
