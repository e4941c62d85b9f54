#pragma once

#include <chrono>
#include <string>

namespace tradovate_connector::runtime {

// A duration as texts show it: seconds with the fewest decimals ("30s", "1.5s"), or under a
// second milliseconds ("250ms", "0.5ms").
std::string duration_text(std::chrono::nanoseconds d);

}  // namespace tradovate_connector::runtime
