#pragma once

namespace shell::global_shortcut {

// The log target every file of the folder writes under.
inline constexpr const char* kTarget = "shell::global_shortcut";

}  // namespace shell::global_shortcut
