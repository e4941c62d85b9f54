#pragma once

// The recorder's mixdown of two audio tracks, registered once at start-up for the clip jobs.

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>

#include "velto_base/error.hpp"

namespace qz_core::orchestrator {

// Mixes two audio tracks (first, second) into the output file.
using MixdownFn =
    std::function<velto_base::Status(const std::filesystem::path& first, const std::filesystem::path& second,
                                     const std::filesystem::path& output)>;

// A write-once cell for the mixdown operation: the first value set stays; reading takes no lock.
class MixdownSlot {
 public:
  MixdownSlot() = default;
  MixdownSlot(const MixdownSlot&) = delete;
  MixdownSlot& operator=(const MixdownSlot&) = delete;

  // Stores `fn` when the slot is empty; answers whether it did.
  bool set(MixdownFn fn);
  // The stored operation, or nullptr while the slot is empty.
  const MixdownFn* get() const { return published_.load(std::memory_order_acquire); }

 private:
  std::once_flag once_;
  MixdownFn fn_;
  std::atomic<const MixdownFn*> published_{nullptr};
};

// The process-wide slot that start-up fills with the recorder's mixdown.
MixdownSlot& mixdown_slot();
// First registration wins; later ones are ignored without a report.
void register_mixdown(MixdownFn fn);
// The registered mixdown, or nullptr when none was registered.
const MixdownFn* registered_mixdown();

}  // namespace qz_core::orchestrator
