#pragma once

#include <string>

namespace velto_base {

// The current thread's call stack as text, one frame per line ("  N: symbol at module+offset").
std::string capture_backtrace(int skip_frames = 0);

}  // namespace velto_base
