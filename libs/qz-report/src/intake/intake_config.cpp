// The build settings of the intake; CMake defines them for this file alone.

#include "qz_report/intake/intake.hpp"

namespace qz_report::intake {

std::optional<UploadConfig> build_upload_config() {
  return upload_config_from(VELTO_INTAKE_URL, VELTO_BUILD_TOKEN);
}

Transport build_transport() {
  Transport t;
  std::string_view ca = VELTO_INTAKE_CA_FILE;
  if (!ca.empty()) t.extra_ca_file = std::filesystem::path(ca);
  return t;
}

}  // namespace qz_report::intake
