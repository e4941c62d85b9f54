#pragma once

#include <string_view>

namespace qz_core::sidecar {

// The log target every file of the folder writes under.
inline constexpr std::string_view kTarget = "qz_core::sidecar";

}  // namespace qz_core::sidecar
