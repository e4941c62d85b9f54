#pragma once

#include "tradovate_connector/types.hpp"

namespace tradovate_connector::runtime {

// The built-in URLs of an environment (build settings; defaults are the platform's published
// hosts).
Endpoints endpoints_for(Environment env);

}  // namespace tradovate_connector::runtime
