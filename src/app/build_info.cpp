#include "app/build_info.hpp"

#include "velto_base/ascii.hpp"

#ifndef VELTO_VERSION
#define VELTO_VERSION "0.0.0"
#endif
#ifndef VELTO_COMMIT
#define VELTO_COMMIT ""
#endif
#ifndef VELTO_DIRTY
#define VELTO_DIRTY "0"
#endif

namespace app::build_info {

std::string_view version() {
  return VELTO_VERSION;
}

std::string version_string(std::string_view commit, std::string_view dirty) {
  std::string text(velto_base::trim_space(commit));
  if (text.empty()) text = "unknown";
  if (velto_base::trim_space(dirty) != "0") text += "-dirty";
  return text;
}

std::string version_string() {
  return version_string(VELTO_COMMIT, VELTO_DIRTY);
}

}  // namespace app::build_info
