// The build settings of the intake; CMake defines them for this file alone.

#include <cstdlib>

#include "qz_report/intake/intake.hpp"

namespace qz_report::intake {

namespace {

// Test-kit builds take a setting from the variable of the same name when it is set, so a test can
// point the program at a fake intake with a dummy token; a shipped build knows its built-in values
// only.
std::string setting([[maybe_unused]] const char* name, std::string_view built) {
#if VELTO_TEST_KIT
  if (const char* v = std::getenv(name)) return v;
#endif
  return std::string(built);
}

}  // namespace

std::optional<UploadConfig> build_upload_config() {
  return upload_config_from(setting("VELTO_INTAKE_URL", VELTO_INTAKE_URL),
                            setting("VELTO_BUILD_TOKEN", VELTO_BUILD_TOKEN));
}

Transport build_transport() {
  Transport t;
  const std::string ca = setting("VELTO_INTAKE_CA_FILE", VELTO_INTAKE_CA_FILE);
  if (!ca.empty()) t.extra_ca_file = std::filesystem::path(ca);
  return t;
}

}  // namespace qz_report::intake
