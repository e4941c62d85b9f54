#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "capture_layer/encoder.hpp"
#include "qz_core/footage/segment.hpp"
#include "qz_recorder/index_writer.hpp"
#include "velto_base/error.hpp"
#include "velto_base/thread.hpp"

// Closing a video segment: finishing its encoder (the MP4 is complete), then indexing it, away from
// the capture thread.
namespace qz_recorder::pipeline {

// The source's index writer, shared by its pipeline, the finaliser's worker and one-off threads.
struct SharedIndex {
  explicit SharedIndex(IndexWriter w) : writer(std::move(w)) {}
  std::mutex mutex;
  IndexWriter writer;
};

// One closed segment and its encoder; whoever finalises the job consumes the encoder.
struct FinalizeJob {
  capture_layer::SegmentEncoder encoder;
  qz_core::footage::Segment segment;
};

// Finishes the encoder, then appends the segment's index line; failures are logged, and a segment
// whose encoder failed to finish gets no line (its file stays).
void finalize_segment(FinalizeJob job, SharedIndex& index);

// For a segment that never received a frame: finishes the encoder and deletes the file; nothing is
// indexed. Failures are logged.
void discard_frameless_segment(capture_layer::SegmentEncoder encoder, const std::filesystem::path& path,
                               std::uint64_t seq);

// Runs `work` on a thread of its own that nobody joins, counted so the end of the process can wait
// for it (wait_for_detached_work). When no thread can be started the work runs on the calling
// thread, logged, rather than being lost.
void run_detached(std::uint64_t seq, std::function<void()> work);

// Detached finalisations and discards still running.
std::size_t detached_work();
// Waits until none is running; false when the timeout passed first.
bool wait_for_detached_work(std::chrono::steady_clock::duration timeout);

// One per video pipeline: a worker fed by a queue of two jobs, in queue order.
class Finalizer {
 public:
  static velto_base::Result<std::unique_ptr<Finalizer>> start(std::shared_ptr<SharedIndex> index);
  // Closes first.
  ~Finalizer();
  Finalizer(const Finalizer&) = delete;
  Finalizer& operator=(const Finalizer&) = delete;

  // Never waits: when two jobs already wait or the worker has ended, the job goes to a one-off thread.
  void hand_off(FinalizeJob job);
  // Waits for room; when the worker has ended, finalises on the calling thread.
  void final_hand_off(FinalizeJob job);
  // Closes the queue and waits for the worker, which first finalises every job still queued. Safe
  // to call again.
  void close();

  static constexpr std::size_t kCapacity = 2;

 private:
  explicit Finalizer(std::shared_ptr<SharedIndex> index) : index_(std::move(index)) {}
  void worker();

  std::shared_ptr<SharedIndex> index_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<FinalizeJob> queue_;
  bool closed_ = false;
  bool worker_gone_ = false;
  velto_base::Thread worker_;
};

}  // namespace qz_recorder::pipeline
