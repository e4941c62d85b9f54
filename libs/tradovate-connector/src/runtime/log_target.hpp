#pragma once

#include <string_view>

namespace tradovate_connector::runtime {

// The log target every file of the folder writes under.
inline constexpr std::string_view kTarget = "tradovate_connector::runtime";

}  // namespace tradovate_connector::runtime
