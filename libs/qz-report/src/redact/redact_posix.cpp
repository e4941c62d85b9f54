#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "qz_report/redact/redact.hpp"

namespace qz_report::redact {

UserContext current_user() {
  UserContext user;
  if (const char* home = std::getenv("HOME")) user.home = home;
  std::vector<char> buf(16 * 1024);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr) {
    user.login = found->pw_name;
  } else if (const char* name = std::getenv("USER")) {
    user.login = name;
  }
  return user;
}

}  // namespace qz_report::redact
