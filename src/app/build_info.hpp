#pragma once

#include <string>
#include <string_view>

namespace app::build_info {

// The build's version text ("0.0.61").
std::string_view version();
// The commit text of logs and telemetry: the build commit (or "unknown" when empty), with
// "-dirty" unless the dirty flag is "0".
std::string version_string();
// The same for given build values.
std::string version_string(std::string_view commit, std::string_view dirty);

}  // namespace app::build_info
