#include "sidecar/config.hpp"

#ifndef VELTO_UPDATE_HOST
#define VELTO_UPDATE_HOST "https://updates.velto.app"
#endif
#ifndef VELTO_UPDATE_CA_FILE
#define VELTO_UPDATE_CA_FILE ""
#endif
#ifndef VELTO_WEBSITE
#define VELTO_WEBSITE "https://velto.app"
#endif

namespace qz_core::sidecar::config {

namespace {
std::string_view without_trailing_slash(std::string_view s) {
  while (!s.empty() && s.back() == '/')
    s.remove_suffix(1);
  return s;
}
}  // namespace

std::string_view update_host() {
  return without_trailing_slash(VELTO_UPDATE_HOST);
}

std::optional<std::filesystem::path> update_ca_file() {
  std::string_view ca = VELTO_UPDATE_CA_FILE;
  if (ca.empty()) return std::nullopt;
  return std::filesystem::path(ca);
}

std::string_view website() {
  return without_trailing_slash(VELTO_WEBSITE);
}

}  // namespace qz_core::sidecar::config
