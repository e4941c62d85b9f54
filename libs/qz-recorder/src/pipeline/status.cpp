#include "qz_recorder/pipeline/status.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace qz_recorder::pipeline {
namespace detail {

struct EventQueue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<PipelineEvent> events;
  bool senders_gone = false;
  bool receiver_gone = false;
};

// Shared by every copy of one sender; its end is the end of all of them.
struct SenderHandle {
  explicit SenderHandle(std::shared_ptr<EventQueue> q) : queue(std::move(q)) {}
  ~SenderHandle() {
    {
      std::lock_guard lock(queue->mutex);
      queue->senders_gone = true;
    }
    queue->ready.notify_all();
  }
  std::shared_ptr<EventQueue> queue;
};

}  // namespace detail

bool PipelineEventSender::send(PipelineEvent event) const {
  auto& q = *handle_->queue;
  {
    std::lock_guard lock(q.mutex);
    if (q.receiver_gone) return false;
    q.events.push_back(std::move(event));
  }
  q.ready.notify_one();
  return true;
}

PipelineEventReceiver::~PipelineEventReceiver() {
  if (!queue_) return;
  std::lock_guard lock(queue_->mutex);
  queue_->receiver_gone = true;
  queue_->events.clear();
}

std::optional<PipelineEvent> PipelineEventReceiver::recv() {
  std::unique_lock lock(queue_->mutex);
  queue_->ready.wait(lock, [&] { return !queue_->events.empty() || queue_->senders_gone; });
  if (queue_->events.empty()) return std::nullopt;
  PipelineEvent e = std::move(queue_->events.front());
  queue_->events.pop_front();
  return e;
}

std::optional<PipelineEvent> PipelineEventReceiver::recv_for(std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(queue_->mutex);
  queue_->ready.wait_for(lock, timeout, [&] { return !queue_->events.empty() || queue_->senders_gone; });
  if (queue_->events.empty()) return std::nullopt;
  PipelineEvent e = std::move(queue_->events.front());
  queue_->events.pop_front();
  return e;
}

std::optional<PipelineEvent> PipelineEventReceiver::try_recv() {
  return recv_for(std::chrono::steady_clock::duration::zero());
}

std::pair<PipelineEventSender, PipelineEventReceiver> pipeline_event_channel() {
  auto queue = std::make_shared<detail::EventQueue>();
  return {PipelineEventSender(std::make_shared<detail::SenderHandle>(queue)), PipelineEventReceiver(queue)};
}

}  // namespace qz_recorder::pipeline
