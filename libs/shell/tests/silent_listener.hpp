#pragma once

// Unix sockets that stand where the single-instance lock is looked for, and never answer.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

namespace shell_test {

// A listening Unix socket that accepts and never answers; abstract when the name starts with NUL.
struct SilentListener {
  explicit SilentListener(const std::string& name) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd, 16) == 0;
    // An abstract name is the machine's: another program may hold it already, and stands in.
    if (!bound && name.starts_with('\0')) {
      const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      held_elsewhere = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), len) == 0;
      ::close(probe);
    }
  }
  ~SilentListener() { ::close(fd); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  bool held() const { return bound || held_elsewhere; }

  int fd = -1;
  bool bound = false;
  bool held_elsewhere = false;
};

// The abstract name the lock once was, the same for every data folder of a user, which any
// account on the machine could bind first.
inline std::string old_instance_name() {
  return std::string(1, '\0') + "velto.desktop.single-instance." + std::to_string(::getuid());
}

}  // namespace shell_test
