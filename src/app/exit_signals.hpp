#pragma once

#include <functional>

#include "velto_base/error.hpp"

namespace app {

// Turns the system's requests to end the process (interrupt, terminate, hang-up) into calls of
// `on_request` on a thread of its own, so the event loop can end in order. Installed once.
velto_base::Status install_exit_signals(std::function<void(int signal)> on_request);

}  // namespace app
