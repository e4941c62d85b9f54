#pragma once

namespace qz_recorder::power {

// The log target every file of the folder writes under.
inline constexpr const char* kLogTarget = "qz_recorder::power";

}  // namespace qz_recorder::power
