// The install bases under Wine: the prefix's user profile and its drive C.

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

#include "qz_core/sidecar/install_dirs.hpp"

namespace qz_core::sidecar {

namespace {

namespace fs = std::filesystem;

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Wine names the profile folder after the Unix login.
std::string login_name() {
  std::string user = env_or_empty("USER");
  if (!user.empty()) return user;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_name != nullptr) return pw->pw_name;
  return {};
}

}  // namespace

InstallBases install_bases() {
  fs::path prefix;
  if (std::string wp = env_or_empty("WINEPREFIX"); !wp.empty()) {
    prefix = wp;
  } else if (std::string home = env_or_empty("HOME"); !home.empty()) {
    prefix = fs::path(home) / ".wine";
  }
  // A relative prefix would make the candidates depend on the working folder.
  if (prefix.empty() || prefix.is_relative()) return {};
  fs::path drive_c = prefix / "drive_c";
  std::error_code ec;
  if (!fs::is_directory(drive_c, ec)) return {};
  InstallBases bases;
  bases.roots.push_back(drive_c);
  if (std::string user = login_name();
      !user.empty() && user.find('/') == std::string::npos && user != "." && user != "..")
    bases.profile = drive_c / "users" / user;
  return bases;
}

}  // namespace qz_core::sidecar
