#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>

#include "app/relaunch.hpp"

namespace app {
namespace {

// The old instance's sockets and locks (the single-instance name, the journal) must not survive
// into the new one, or it would find itself already running.
void close_on_exec_above_stderr() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) {
    const long max = ::sysconf(_SC_OPEN_MAX);
    for (int fd = 3; fd < (max > 0 ? max : 1024); ++fd)
      (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return;
  }
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd <= 2 || fd == own) continue;
    (void)::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  }
  ::closedir(dir);
}

}  // namespace

velto_base::Status relaunch(const std::vector<std::string>& args) {
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return velto_base::fail("find the program: " + velto_base::errno_text(errno));
  self[n] = '\0';
  // An update renamed over the program leaves the old file's name marked as deleted: the new
  // version is at the plain name.
  constexpr std::string_view kDeleted = " (deleted)";
  if (std::string_view(self, static_cast<std::size_t>(n)).ends_with(kDeleted))
    self[n - kDeleted.size()] = '\0';
  std::vector<char*> argv;
  argv.push_back(self);
  for (const std::string& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  close_on_exec_above_stderr();
  ::execv(self, argv.data());
  return velto_base::fail("start the program again: " + velto_base::errno_text(errno));
}

}  // namespace app
