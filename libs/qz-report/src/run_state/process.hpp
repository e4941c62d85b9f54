#pragma once

#include <cstdint>

namespace qz_report::run_state::detail {

// This process's id.
std::uint32_t current_pid();

}  // namespace qz_report::run_state::detail
