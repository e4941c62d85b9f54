#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "private_file.hpp"

namespace qz_core::detail {

velto_base::Status create_private_dirs(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::unexpected(velto_base::os_error(ENOTDIR));
      break;
    }
    if (errno != ENOENT) return std::unexpected(velto_base::os_error(errno));
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(velto_base::os_error(errno));
  }
  return {};
}

velto_base::Status create_private_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno == EEXIST ? velto_base::Status{} : std::unexpected(velto_base::os_error(errno));
  ::close(fd);
  return {};
}

velto_base::Status write_private_file(const std::filesystem::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(velto_base::os_error(errno));
  auto fail_with = [&](int err) -> velto_base::Status {
    ::close(fd);
    return std::unexpected(velto_base::os_error(err));
  };
  // An older temporary may have been left with wider permissions.
  if (::fchmod(fd, 0600) != 0) return fail_with(errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_with(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail_with(errno);
  if (::close(fd) != 0) return std::unexpected(velto_base::os_error(errno));
  return {};
}

}  // namespace qz_core::detail
