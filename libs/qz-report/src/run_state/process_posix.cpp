#include <unistd.h>

#include "run_state/process.hpp"

namespace qz_report::run_state::detail {

std::uint32_t current_pid() {
  return static_cast<std::uint32_t>(::getpid());
}

}  // namespace qz_report::run_state::detail
