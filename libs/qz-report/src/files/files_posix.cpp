#include "qz_report/files/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "velto_unicode/unicode.hpp"

namespace qz_report::files {

namespace fs = std::filesystem;
using velto_base::Error;
using velto_base::Result;
using velto_base::Status;

Error io_error(int err) {
  return velto_base::os_error(err);
}

Error io_error(const std::error_code& ec) {
  return velto_base::os_error(ec);
}

Result<std::string> read_bytes(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return velto_base::fail(io_error(errno));
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return velto_base::fail(io_error(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<std::string> read_text(const fs::path& path) {
  auto bytes = read_bytes(path);
  if (!bytes) return bytes;
  if (!velto_unicode::is_valid_utf8(*bytes)) return velto_base::fail("stream did not contain valid UTF-8");
  return bytes;
}

namespace {

Status write_fd(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return velto_base::fail(io_error(err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return velto_base::fail(io_error(errno));
  return {};
}

}  // namespace

Status write_bytes(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return velto_base::fail(io_error(errno));
  return write_fd(fd, bytes);
}

Status create_new(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return velto_base::fail(io_error(errno));
  auto written = write_fd(fd, bytes);
  if (!written) ::unlink(path.c_str());
  return written;
}

Status append_bytes(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return velto_base::fail(io_error(errno));
  return write_fd(fd, bytes);
}

Status replace_through(const fs::path& path, const fs::path& temporary, std::string_view bytes) {
  if (auto written = write_bytes(temporary, bytes); !written) return written;
  if (::rename(temporary.c_str(), path.c_str()) != 0) return velto_base::fail(io_error(errno));
  return {};
}

Status create_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return velto_base::fail(io_error(ec));
  return {};
}

}  // namespace qz_report::files
