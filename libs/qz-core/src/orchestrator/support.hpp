#pragma once

// What the clip job, the retro clip and the recovery sweep share inside the library.

#include <span>
#include <vector>

#include "qz_core/footage/segment.hpp"
#include "qz_core/notify.hpp"
#include "qz_core/orchestrator/mixdown.hpp"
#include "velto_base/error.hpp"
#include "velto_time/time.hpp"

namespace qz_core::store {
class Store;
}

namespace qz_core::orchestrator::detail {

// The segments with start_ts < end and end_ts > start (both strict), by ascending seq.
std::vector<footage::Segment> overlapping_by_seq(std::span<const footage::Segment> segments,
                                                 velto_time::Instant start, velto_time::Instant end);

// The mixdown a job bakes with: the registered one, unless a test has put another in its place.
const MixdownFn* job_mixdown();

// For tests, which share one process-wide slot: jobs use `fn` (nullptr: none) while it lives.
class ScopedMixdownOverride {
 public:
  explicit ScopedMixdownOverride(const MixdownFn* fn);
  ~ScopedMixdownOverride();
  ScopedMixdownOverride(const ScopedMixdownOverride&) = delete;
  ScopedMixdownOverride& operator=(const ScopedMixdownOverride&) = delete;
};

}  // namespace qz_core::orchestrator::detail
