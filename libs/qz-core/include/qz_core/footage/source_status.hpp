#pragma once

#include <cstdint>

namespace qz_core::footage {

// The state of one source in the recorder's status map; one byte. Launching and Running both
// count as recording.
enum class SourceStatus : std::uint8_t {
  Launching = 0,  // entered before its capture starts
  Running = 1,    // its capture is registered
  Lost = 2,       // its capture ended and waits to be re-hooked
  Suspended = 3,  // stopped for a sleep, to be relaunched on wake
};

inline constexpr bool is_recording(SourceStatus s) {
  return static_cast<std::uint8_t>(s) < 2;
}

}  // namespace qz_core::footage
