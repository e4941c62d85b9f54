#pragma once

#include <cstdint>
#include <filesystem>

#include "velto_time/time.hpp"

namespace qz_core {

// One line of a source folder's index.jsonl: one finished footage segment. start_ts is the
// instant of the segment's media time 0; end_ts is start_ts plus the time it was recorded for.
struct Segment {
  std::uint64_t seq = 0;
  std::filesystem::path path;
  velto_time::Instant start_ts;
  velto_time::Instant end_ts;

  friend bool operator==(const Segment&, const Segment&) = default;
};

}  // namespace qz_core
