#pragma once

#include <string>
#include <vector>

#include "velto_base/error.hpp"

namespace app {

// Replaces this process with a fresh start of the same program given `args` (without the
// program's own name). Descriptors other than the standard three do not reach the new start.
// Returns only when the replacement fails.
velto_base::Status relaunch(const std::vector<std::string>& args);

}  // namespace app
