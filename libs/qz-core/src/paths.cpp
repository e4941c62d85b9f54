#include "qz_core/paths.hpp"

#include <cstdlib>
#include <optional>

#include "velto_log/log.hpp"
#include "velto_unicode/unicode.hpp"

namespace qz_core::paths {
namespace {

std::optional<std::string> usable_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0' || !velto_unicode::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::filesystem::path local_app_data() {
  if (auto v = usable_env("LOCALAPPDATA")) return *v;
  if (auto v = usable_env("XDG_DATA_HOME")) return *v;
  if (auto home = usable_env("HOME")) return std::filesystem::path(*home) / ".local" / "share";
  VLOG_WARN("qz_core::paths",
            "LOCALAPPDATA is unset — falling back to the working directory; clip playback may not resolve "
            "(asset scope is $LOCALDATA/Velto).");
  return ".";
}

std::filesystem::path app_data_dir() {
  return local_app_data() / "Velto";
}

std::filesystem::path logs_dir() {
  return local_app_data() / "Velto" / "logs";
}

}  // namespace qz_core::paths
