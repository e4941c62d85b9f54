#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "velto_base/error.hpp"

namespace qz_core::recovery {

// The run-state.json file. started_at is kept as the writer formatted it.
struct RunState {
  bool clean = false;
  std::uint32_t pid = 0;
  std::string started_at;
  std::string version;
  friend bool operator==(const RunState&, const RunState&) = default;
};

// Read from its JSON text: an object (keys in any order, unknown keys skipped, a repeated known
// key failing) or an array of the values in field order; only white space around it; at most 127
// levels open at once, skipped values included. A failure's text ends with " at line L column C".
// Every key is required.
velto_base::Result<RunState> run_state_from_json(std::string_view text);

}  // namespace qz_core::recovery
