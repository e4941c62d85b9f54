#pragma once

// What the scan, the selection and the prune share.

#include <cstdint>
#include <limits>
#include <string_view>

#include "retention/walk.hpp"

namespace qz_core::retention::detail {

inline constexpr const char* kTarget = "qz_core::retention";

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

// Video and sound segments alike.
inline bool is_footage_name(std::string_view name) {
  return ends_with_ext(name, ".mp4") || ends_with_ext(name, ".m4a");
}

}  // namespace qz_core::retention::detail
