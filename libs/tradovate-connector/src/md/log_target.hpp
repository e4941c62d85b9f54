#pragma once

#include <string_view>

namespace tradovate_connector::md {

// The log target every file of the folder writes under.
inline constexpr std::string_view kTarget = "tradovate_connector::md";

}  // namespace tradovate_connector::md
