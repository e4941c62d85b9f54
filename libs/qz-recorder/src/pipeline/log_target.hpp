#pragma once

namespace qz_recorder::pipeline {

// The log target every file of the folder writes under.
inline constexpr const char* kLogTarget = "qz_recorder::pipeline";

}  // namespace qz_recorder::pipeline
