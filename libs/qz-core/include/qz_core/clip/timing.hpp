#pragma once

#include <cstdint>
#include <mutex>

#include "qz_core/settings/settings.hpp"

namespace qz_core::clip {

// The recorder's segment length in seconds.
inline constexpr std::int64_t kSegmentSecs = 4;

// The clip settings every clip job and the retention loop read: lead-in, lead-out and maximum
// clip length copied from the settings, and the recorder's segment length.
struct ClipTiming {
  std::int64_t lead_in_secs = 30;
  std::int64_t lead_out_secs = 15;
  std::int64_t max_clip_secs = 600;
  std::int64_t segment_secs = kSegmentSecs;

  static ClipTiming from_settings(const settings::Settings& s) {
    return ClipTiming{s.lead_in_secs, s.lead_out_secs, s.max_clip_secs, kSegmentSecs};
  }

  friend bool operator==(const ClipTiming&, const ClipTiming&) = default;
};

// The core handle's one copy of the clip timing, under one lock. Where the round-trip engine's
// lock is also taken, it is taken first.
class SharedClipTiming {
 public:
  SharedClipTiming() = default;
  explicit SharedClipTiming(const ClipTiming& t) : value_(t) {}

  ClipTiming get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void set(const ClipTiming& t) {
    std::lock_guard lock(mu_);
    value_ = t;
  }
  // What a settings save does: the three clip settings copied, the segment length set to 4.
  void set_from_settings(const settings::Settings& s) { set(ClipTiming::from_settings(s)); }

 private:
  mutable std::mutex mu_;
  ClipTiming value_;
};

}  // namespace qz_core::clip
