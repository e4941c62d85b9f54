#pragma once

#include <system_error>

namespace qz_core::sidecar {

// Whether a failed copy means the destination is in use (held open, locked, or not ours to
// replace right now) rather than broken. One definition per platform.
bool is_in_use_error(const std::error_code& ec);

}  // namespace qz_core::sidecar
