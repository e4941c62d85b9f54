// The build's stamps; CMake defines them for this file alone.

#include "qz_telemetry/build_info/build_info.hpp"

namespace qz_telemetry::build_info {

BuildInfo current() {
  return from_stamps(VELTO_VERSION, VELTO_BUILD_COMMIT, VELTO_BUILD_DIRTY);
}

}  // namespace qz_telemetry::build_info
