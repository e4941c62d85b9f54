#pragma once

// Instants for the command tests, written as RFC 3339 text.

#include <stdexcept>
#include <string_view>

#include "velto_time/time.hpp"

namespace time_support {

inline velto_time::Instant at(std::string_view rfc3339) {
  auto r = velto_time::parse_rfc3339(rfc3339);
  if (!r) throw std::runtime_error("bad test time");
  return r->utc;
}

}  // namespace time_support
