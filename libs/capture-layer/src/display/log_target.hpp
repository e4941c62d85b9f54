#pragma once

#include <string_view>

namespace capture_layer {

// The log target every file of the folder writes under.
inline constexpr std::string_view kDisplayLogTarget = "capture_layer::display";

}  // namespace capture_layer
