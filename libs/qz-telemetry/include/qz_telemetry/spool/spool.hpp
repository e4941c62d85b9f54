#pragma once

// The telemetry spool: "telemetry/spool.jsonl" in the data folder, one event per line, oldest
// first. Appends trim it back to its newest 1 MiB once it reaches 2 MiB; the sender reads a
// batch from the start and, once the intake took it, acknowledges exactly the lines it read.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

#include "qz_telemetry/event.hpp"
#include "velto_base/error.hpp"

namespace qz_telemetry::spool {

inline constexpr std::uint64_t kTrimThreshold = 2'097'152;
inline constexpr std::uint64_t kTrimBudget = 1'048'576;

struct SpoolBatch {
  std::vector<Event> events;
  std::size_t consumed = 0;  // lines read from the start, readable or corrupt
  std::uint64_t generation = 0;
};

// The lines of a spool text: split at "\n", a "\r" before it dropped, a non-empty tail one more.
std::vector<std::string_view> split_lines(std::string_view text);

// "telemetry/spool.jsonl" in the data folder, worked out at every call.
std::filesystem::path default_path();

// One spool. Every operation holds the spool's lock from start to end. The generation changes
// when the spool is cleared or trimmed, so an acknowledgement of lines read before then removes
// nothing.
class Spool {
 public:
  explicit Spool(std::function<std::filesystem::path()> path = default_path);

  std::filesystem::path path() const { return path_(); }

  // Appends the event's line, trimming first when the file's size is at the threshold or more.
  // Failures: "create telemetry dir", or the plain error of the trim's rewrite, the open or the
  // write.
  velto_base::Status append(const Event& event);
  // Up to `max` events from the start; corrupt lines are consumed and logged at debug. Never fails.
  SpoolBatch read_batch(std::size_t max);
  // Removes the first `consumed` lines when the generation still matches; else nothing.
  velto_base::Status ack(std::size_t consumed, std::uint64_t generation);
  // Deletes the file (a failure, a missing file too, ignored) and advances the generation.
  void clear();
  std::uint64_t generation() const { return generation_.load(); }

 private:
  // The rewrite of ack(), under its lock.
  velto_base::Status drop_first_lines(std::size_t n);
  std::filesystem::path temporary_path() const;

  std::function<std::filesystem::path()> path_;
  std::mutex mu_;
  std::atomic<std::uint64_t> generation_{0};
};

// The process's spool, at default_path().
Spool& process_spool();

std::filesystem::path path();
velto_base::Status append(const Event& event);
SpoolBatch read_batch(std::size_t max);
velto_base::Status ack(std::size_t consumed, std::uint64_t generation);
void clear();

}  // namespace qz_telemetry::spool
