#pragma once

namespace qz_recorder::audio {

// The log target every file of the folder writes under.
inline constexpr const char* kLogTarget = "qz_recorder::audio";

}  // namespace qz_recorder::audio
