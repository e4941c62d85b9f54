#pragma once

// What the tests of the record readers share.

#include <string>

namespace record_support {

// "ok", or the reading error's text.
template <class R>
std::string outcome(const R& r) {
  return r ? "ok" : r.error().message();
}

// `levels` arrays, each inside the one before.
inline std::string nested(int levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

inline constexpr const char* kTs = "2024-05-01T12:00:00Z";

}  // namespace record_support
