#include "qz_recorder/pipeline/finalizer.hpp"

#include <atomic>
#include <system_error>

#include <fmt/format.h>

#include "pipeline/log_target.hpp"
#include "velto_log/log.hpp"

namespace qz_recorder::pipeline {
namespace {

struct DetachedCount {
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t running = 0;
};

DetachedCount& detached() {
  static DetachedCount* count = new DetachedCount;  // outlives threads still running at exit
  return *count;
}

}  // namespace

void finalize_segment(FinalizeJob job, SharedIndex& index) {
  const std::uint64_t seq = job.segment.seq;
  if (auto finished = std::move(job.encoder).finish(); !finished) {
    VLOG_ERROR(kLogTarget, "qz-recorder: segment {} finalize failed: {:#}", seq, finished.error());
    return;
  }
  velto_base::Status appended;
  {
    std::lock_guard lock(index.mutex);
    appended = append_index_line(index.writer, job.segment);
  }
  if (!appended) {
    VLOG_ERROR(kLogTarget, "qz-recorder: index append for seg {} failed: {:#}", seq, appended.error());
  }
}

void discard_frameless_segment(capture_layer::SegmentEncoder encoder, const std::filesystem::path& path,
                               std::uint64_t seq) {
  if (auto finished = std::move(encoder).finish(); !finished) {
    VLOG_WARN(kLogTarget, "qz-recorder: frameless segment {} finalize failed: {:#}", seq, finished.error());
  }
  std::error_code ec;
  if (!std::filesystem::remove(path, ec) && ec) {
    VLOG_WARN(kLogTarget, "qz-recorder: could not remove frameless segment {} at {}: {}", seq, path.string(),
              ec.message());
  }
}

void run_detached(std::uint64_t seq, std::function<void()> work) {
  auto& count = detached();
  {
    std::lock_guard lock(count.mutex);
    ++count.running;
  }
  auto shared = std::make_shared<std::function<void()>>(std::move(work));
  struct Done {
    ~Done() {
      auto& c = detached();
      {
        std::lock_guard lock(c.mutex);
        --c.running;
      }
      c.idle.notify_all();
    }
  };
  auto thread = velto_base::spawn_thread({}, [shared] {
    Done done;
    (*shared)();
  });
  if (thread) {
    thread->detach();
    return;
  }
  VLOG_ERROR(kLogTarget, "qz-recorder: no thread for seg {} ({:#}); finishing it here", seq, thread.error());
  Done done;
  (*shared)();
}

std::size_t detached_work() {
  auto& count = detached();
  std::lock_guard lock(count.mutex);
  return count.running;
}

bool wait_for_detached_work(std::chrono::steady_clock::duration timeout) {
  auto& count = detached();
  std::unique_lock lock(count.mutex);
  return count.idle.wait_for(lock, timeout, [&] { return count.running == 0; });
}

velto_base::Result<std::unique_ptr<Finalizer>> Finalizer::start(std::shared_ptr<SharedIndex> index) {
  std::unique_ptr<Finalizer> f(new Finalizer(std::move(index)));
  Finalizer* self = f.get();
  auto thread = velto_base::spawn_thread({}, [self] { self->worker(); });
  if (!thread) return std::unexpected(std::move(thread.error()).context("start the segment finalizer"));
  f->worker_ = std::move(*thread);
  return f;
}

Finalizer::~Finalizer() {
  close();
}

void Finalizer::worker() {
  // However the worker ends (a fatal error included), hand-offs learn that it is gone.
  struct Gone {
    Finalizer* self;
    ~Gone() {
      {
        std::lock_guard lock(self->mutex_);
        self->worker_gone_ = true;
      }
      self->changed_.notify_all();
    }
  } gone{this};
  while (true) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !queue_.empty() || closed_; });
    if (queue_.empty()) return;
    FinalizeJob job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    changed_.notify_all();
    finalize_segment(std::move(job), *index_);
  }
}

void Finalizer::hand_off(FinalizeJob job) {
  {
    std::lock_guard lock(mutex_);
    if (!worker_gone_ && !closed_ && queue_.size() < kCapacity) {
      queue_.push_back(std::move(job));
      changed_.notify_all();
      return;
    }
  }
  const std::uint64_t seq = job.segment.seq;
  VLOG_WARN(kLogTarget, "qz-recorder: finalizer busy/gone; finalizing seg {} on a worker (capture continues)",
            seq);
  auto shared = std::make_shared<FinalizeJob>(std::move(job));
  run_detached(seq, [shared, index = index_] { finalize_segment(std::move(*shared), *index); });
}

void Finalizer::final_hand_off(FinalizeJob job) {
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return worker_gone_ || closed_ || queue_.size() < kCapacity; });
    if (!worker_gone_ && !closed_) {
      queue_.push_back(std::move(job));
      changed_.notify_all();
      return;
    }
  }
  finalize_segment(std::move(job), *index_);
}

void Finalizer::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
  // A worker that ended by a fatal error left its queue: those segments are finished here.
  std::deque<FinalizeJob> left;
  {
    std::lock_guard lock(mutex_);
    left.swap(queue_);
  }
  for (auto& job : left)
    finalize_segment(std::move(job), *index_);
}

}  // namespace qz_recorder::pipeline
