#pragma once

#include <span>

#include "qz_core/roundtrip/engine.hpp"

namespace qz_core::roundtrip::detail {

// apply_fill for the start-up replay, over a run of fills in their order, which discards the
// trades: the same effect on the engine (and the same log lines) as applying each in turn,
// without building them.
void replay_run(RoundTripEngine& engine, std::span<const Fill> fills);

}  // namespace qz_core::roundtrip::detail
