#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

// The capture status channel: what recording sources (the video pipelines, the audio tracks) tell
// the application about themselves while they run. Many senders, one receiver.
namespace qz_recorder::pipeline {

// Free space on the recording drive is at or below the warning threshold but above the minimum;
// recording goes on.
struct DiskLow {
  std::string source_id;
  std::uint64_t free_bytes = 0;
  friend bool operator==(const DiskLow&, const DiskLow&) = default;
};

// Free space is at or below the minimum; this source is stopping.
struct DiskFull {
  std::string source_id;
  std::uint64_t free_bytes = 0;
  friend bool operator==(const DiskFull&, const DiskFull&) = default;
};

// A source ended because of an error.
struct Stopped {
  std::string source_id;
  std::string reason;
  friend bool operator==(const Stopped&, const Stopped&) = default;
};

using PipelineEvent = std::variant<DiskLow, DiskFull, Stopped>;

class PipelineEventReceiver;

namespace detail {
struct EventQueue;
struct SenderHandle;
}  // namespace detail

// The sending end; copies share it, and the channel counts as closed for the receiver once the
// last copy is gone. Sends never wait.
class PipelineEventSender {
 public:
  // False when the receiver is gone: the event is dropped.
  bool send(PipelineEvent event) const;

 private:
  friend std::pair<PipelineEventSender, PipelineEventReceiver> pipeline_event_channel();
  explicit PipelineEventSender(std::shared_ptr<detail::SenderHandle> handle) : handle_(std::move(handle)) {}
  std::shared_ptr<detail::SenderHandle> handle_;
};

// The receiving end (one): events in the order they were sent, unbounded.
class PipelineEventReceiver {
 public:
  PipelineEventReceiver(PipelineEventReceiver&&) noexcept = default;
  PipelineEventReceiver& operator=(PipelineEventReceiver&&) noexcept = default;
  ~PipelineEventReceiver();

  // Waits for the next event; nothing once every sender is gone and no event is left.
  std::optional<PipelineEvent> recv();
  // As recv, but nothing also when `timeout` passes first.
  std::optional<PipelineEvent> recv_for(std::chrono::steady_clock::duration timeout);
  std::optional<PipelineEvent> try_recv();

 private:
  friend std::pair<PipelineEventSender, PipelineEventReceiver> pipeline_event_channel();
  explicit PipelineEventReceiver(std::shared_ptr<detail::EventQueue> queue) : queue_(std::move(queue)) {}
  std::shared_ptr<detail::EventQueue> queue_;
};

std::pair<PipelineEventSender, PipelineEventReceiver> pipeline_event_channel();

}  // namespace qz_recorder::pipeline
