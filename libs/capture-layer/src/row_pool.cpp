#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "capture_layer/frame.hpp"
#include "velto_base/thread.hpp"

namespace capture_layer {
namespace {

// The process-wide pool for parallel row copies: one worker per hardware thread, started on first
// use. The calling thread works on the pieces too, so a call never waits on an idle pool.
class RowPool {
 public:
  static RowPool& instance() {
    static RowPool pool;
    return pool;
  }

  std::size_t threads() const { return workers_.size() + 1; }

  void run(std::uint32_t rows, const std::function<void(std::uint32_t, std::uint32_t)>& body) {
    const std::uint32_t pieces = static_cast<std::uint32_t>(std::min<std::size_t>(threads(), rows));
    if (pieces <= 1) {
      if (rows > 0) body(0, rows);
      return;
    }
    Batch batch;
    batch.remaining = pieces;
    {
      std::lock_guard lock(mutex_);
      for (std::uint32_t i = 1; i < pieces; ++i) {
        queue_.push_back(Task{&batch, &body, piece_start(rows, pieces, i), piece_start(rows, pieces, i + 1)});
      }
    }
    wake_.notify_all();
    execute(Task{&batch, &body, 0, piece_start(rows, pieces, 1)});
    // Help with what is still queued, then wait for the pieces other workers took.
    while (true) {
      std::unique_lock lock(mutex_);
      if (queue_.empty()) {
        done_.wait(lock, [&] { return batch.remaining == 0; });
        return;
      }
      Task task = queue_.front();
      queue_.pop_front();
      lock.unlock();
      execute(task);
    }
  }

 private:
  struct Batch {
    std::uint32_t remaining = 0;  // guarded by mutex_
  };
  struct Task {
    Batch* batch;
    const std::function<void(std::uint32_t, std::uint32_t)>* body;
    std::uint32_t first, end;
  };

  static std::uint32_t piece_start(std::uint32_t rows, std::uint32_t pieces, std::uint32_t i) {
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(rows) * i / pieces);
  }

  RowPool() {
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 1; i < n; ++i) {
      auto t = velto_base::spawn_thread({.name = "row-copy"}, [this] { work(); });
      if (!t) break;  // fewer workers; the caller still copies every row
      workers_.push_back(std::move(*t));
    }
  }

  ~RowPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : workers_)
      t.join();
  }

  void execute(const Task& task) {
    (*task.body)(task.first, task.end);
    std::lock_guard lock(mutex_);
    if (--task.batch->remaining == 0) done_.notify_all();
  }

  void work() {
    while (true) {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      Task task = queue_.front();
      queue_.pop_front();
      lock.unlock();
      execute(task);
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::deque<Task> queue_;
  bool stopping_ = false;
  std::vector<velto_base::Thread> workers_;
};

}  // namespace

void parallel_rows(std::uint32_t rows, const std::function<void(std::uint32_t, std::uint32_t)>& body) {
  RowPool::instance().run(rows, body);
}

}  // namespace capture_layer
