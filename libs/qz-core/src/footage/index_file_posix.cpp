#include "qz_core/footage/index_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace qz_core::footage {

velto_base::Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return velto_base::fail(velto_base::os_error(errno));
    }
    if (n == 0) return velto_base::fail("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

velto_base::Status append_line(int fd, std::string_view line) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return velto_base::fail(velto_base::os_error(errno));
  const off_t before = st.st_size;

  std::string bytes;
  bytes.reserve(line.size() + 2);
  // An earlier append that failed and could not be cut back left a fragment without its "\n".
  char last = '\n';
  if (before > 0 && ::pread(fd, &last, 1, before - 1) == 1 && last != '\n') bytes.push_back('\n');
  bytes.append(line);
  bytes.push_back('\n');

  velto_base::Status written = write_all(fd, bytes);
  if (!written) {
    while (::ftruncate(fd, before) != 0 && errno == EINTR) {
    }
  }
  return written;
}

}  // namespace qz_core::footage
