#pragma once

#include <cstddef>

#include "qz_core/roundtrip/engine.hpp"

namespace qz_core::roundtrip::detail {

// apply_fill for the start-up replay, which discards the trades: the same effect on the engine
// (and the same log lines) without building them. Answers how many trades the fill closed. The
// fill is left in an unspecified state.
std::size_t replay_fill(RoundTripEngine& engine, Fill&& fill);

}  // namespace qz_core::roundtrip::detail
