#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <fmt/format.h>

#include "crash_capture/capture.hpp"

namespace crash_capture {
namespace {
using Clock = std::chrono::steady_clock;

constexpr char kPingRole = 'P';
constexpr char kCrashRole = 'C';
constexpr char kPing[4] = {'p', 'i', 'n', 'g'};
constexpr char kPong[4] = {'p', 'o', 'n', 'g'};
constexpr char kDone[4] = {'d', 'o', 'n', 'e'};

// An abstract socket address: no file to leave behind or to guard.
Result<std::pair<sockaddr_un, socklen_t>> address_of(std::string_view name) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (name.size() + 1 > sizeof addr.sun_path)
    return velto_base::fail(fmt::format("server name too long: {}", name));
  addr.sun_path[0] = '\0';
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  return std::pair{addr, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())};
}

std::uint32_t peer_pid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return 0;
  return static_cast<std::uint32_t>(cred.pid);
}

ssize_t recv_retry(int fd, void* buf, std::size_t n) {
  for (;;) {
    const ssize_t got = ::recv(fd, buf, n, 0);
    if (got >= 0 || errno != EINTR) return got;
  }
}

bool wait_readable(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    const int rc = ::poll(&p, 1, static_cast<int>(limit.count()));
    if (rc >= 0 || errno != EINTR) return rc > 0;
  }
}

Result<int> connect_role(const sockaddr_un& addr, socklen_t len, std::uint32_t server_pid, char role) {
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return velto_base::fail("socket: " + velto_base::errno_text(errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    const int err = errno;
    ::close(fd);
    return velto_base::fail("connect to the crash monitor: " + velto_base::errno_text(err));
  }
  // Anyone may hold an abstract name: talk only to the monitor this process started.
  if (peer_pid(fd) != server_pid) {
    ::close(fd);
    return velto_base::fail("the crash monitor's name is held by another process");
  }
  if (::send(fd, &role, 1, MSG_NOSIGNAL) != 1) {
    const int err = errno;
    ::close(fd);
    return velto_base::fail("greet the crash monitor: " + velto_base::errno_text(err));
  }
  return fd;
}
}  // namespace

Result<std::unique_ptr<Client>> Client::connect(std::string_view name, std::uint32_t server_pid) {
  auto addr = VELTO_TRY(address_of(name));
  const int ping = VELTO_TRY(connect_role(addr.first, addr.second, server_pid, kPingRole));
  auto crash = connect_role(addr.first, addr.second, server_pid, kCrashRole);
  if (!crash) {
    ::close(ping);
    return velto_base::fail(std::move(crash.error()));
  }
  return std::unique_ptr<Client>(new Client(ping, *crash));
}

Client::~Client() {
  ::close(ping_fd_);
  ::close(crash_fd_);
}

Status Client::ping() {
  if (::send(ping_fd_, kPing, sizeof kPing, MSG_NOSIGNAL) != sizeof kPing)
    return velto_base::fail("ping: " + velto_base::errno_text(errno));
  if (!wait_readable(ping_fd_, std::chrono::seconds(5))) return velto_base::fail("ping: no answer");
  char answer[8];
  const ssize_t n = recv_retry(ping_fd_, answer, sizeof answer);
  if (n != sizeof kPong || std::memcmp(answer, kPong, sizeof kPong) != 0)
    return velto_base::fail("ping: wrong answer");
  return {};
}

bool Client::request_dump(const FaultContext& fault) const noexcept {
  if (::send(crash_fd_, &fault, sizeof fault, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof fault))
    return false;
  char answer[8];
  const ssize_t n = recv_retry(crash_fd_, answer, sizeof answer);
  return n == sizeof kDone && std::memcmp(answer, kDone, sizeof kDone) == 0;
}

Result<std::unique_ptr<Server>> Server::open(std::string_view name, std::uint32_t client_pid) {
  auto addr = VELTO_TRY(address_of(name));
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return velto_base::fail("socket: " + velto_base::errno_text(errno));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr.first), addr.second) != 0 || ::listen(fd, 4) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(
        velto_base::fail(velto_base::errno_text(err)).error().context(fmt::format("listen as \"{}\"", name)));
  }
  return std::unique_ptr<Server>(new Server(fd, client_pid));
}

Server::~Server() {
  ::close(fd_);
}

Status Server::run(const MonitorHandler& handler, std::chrono::milliseconds stale) {
  int ping_fd = -1;
  int crash_fd = -1;
  struct Closer {
    int& a;
    int& b;
    ~Closer() {
      if (a >= 0) ::close(a);
      if (b >= 0) ::close(b);
    }
  } closer{ping_fd, crash_fd};
  auto last_sign = Clock::now();
  for (;;) {
    pollfd fds[3] = {{fd_, POLLIN, 0}, {ping_fd, POLLIN, 0}, {crash_fd, POLLIN, 0}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(last_sign + stale - Clock::now());
    if (left.count() <= 0) return {};  // stale: the client stopped pinging
    const int rc = ::poll(fds, 3, static_cast<int>(left.count()));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return velto_base::fail("poll: " + velto_base::errno_text(errno));
    }
    if (fds[0].revents & POLLIN) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        char role = 0;
        const bool ours = peer_pid(c) == client_pid_ && wait_readable(c, std::chrono::seconds(1)) &&
                          recv_retry(c, &role, 1) == 1;
        if (ours && role == kPingRole && ping_fd < 0) {
          ping_fd = c;
          last_sign = Clock::now();
        } else if (ours && role == kCrashRole && crash_fd < 0) {
          crash_fd = c;
        } else {
          ::close(c);
        }
      }
    }
    if (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) {
      FaultContext fault;
      const ssize_t n = recv_retry(crash_fd, &fault, sizeof fault);
      if (n <= 0) return {};  // the client is gone
      if (n == static_cast<ssize_t>(sizeof fault) && fault.magic == kFaultMagic) {
        const bool end = handler.on_dump(fault, client_pid_);
        (void)::send(crash_fd, kDone, sizeof kDone, MSG_NOSIGNAL);
        if (end) return {};
      }
    }
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      char msg[8];
      const ssize_t n = recv_retry(ping_fd, msg, sizeof msg);
      if (n <= 0) return {};  // the client disconnected
      if (n == sizeof kPing && std::memcmp(msg, kPing, sizeof kPing) == 0) {
        last_sign = Clock::now();
        (void)::send(ping_fd, kPong, sizeof kPong, MSG_NOSIGNAL);
      }
      // Any other message is dropped.
    }
  }
}

}  // namespace crash_capture
