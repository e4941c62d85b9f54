#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "shell/single_instance/single_instance.hpp"
#include "velto_base/panic.hpp"
#include "velto_base/thread.hpp"
#include "velto_json/json.hpp"
#include "velto_log/log.hpp"

namespace shell::single_instance {
namespace {
constexpr const char* kTarget = "shell::single_instance";
constexpr std::size_t kMaxMessage = 64 * 1024;

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd = std::exchange(o.fd, -1);
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

constexpr const char* kLockName = "instance.lock";
constexpr const char* kSocketName = "instance.sock";
constexpr auto kRetryPause = std::chrono::milliseconds(100);

// The socket's address: its path in the folder, or, when that is too long for an address, the
// same file reached through a descriptor of the folder.
struct Address {
  sockaddr_un addr{};
  socklen_t len = 0;
};

std::optional<Address> address_of(const std::string& path) {
  Address a;
  a.addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(a.addr.sun_path)) return std::nullopt;
  std::memcpy(a.addr.sun_path, path.data(), path.size());
  a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return a;
}

// Where the socket is bound and reached. `folder_fd` stays open as long as the path is used.
std::string socket_path(const std::filesystem::path& folder, int folder_fd) {
  const std::string direct = (folder / kSocketName).string();
  if (direct.size() < sizeof(sockaddr_un::sun_path)) return direct;
  return fmt::format("/proc/self/fd/{}/{}", folder_fd, kSocketName);
}

bool peer_is_same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

bool wait_fd(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd p{fd, events, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (rc < 0 && errno == EINTR);
  return rc > 0;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the peer closes its side, at most kMaxMessage bytes.
std::optional<std::string> read_all(int fd, std::chrono::milliseconds timeout) {
  std::string out;
  char buf[4096];
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !wait_fd(fd, POLLIN, left)) return std::nullopt;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kMaxMessage) return std::nullopt;
  }
}

std::string encode(const SecondLaunch& launch) {
  std::string out;
  velto_json::Writer w(out);
  w.begin_object().key("args").begin_array();
  for (const auto& a : launch.args)
    w.string(a);
  w.end_array().key("cwd").string(launch.cwd).end_object();
  return out;
}

std::optional<SecondLaunch> decode(std::string_view text) {
  auto value = velto_json::parse_value(text);
  if (!value || !value->is_object()) return std::nullopt;
  SecondLaunch launch;
  if (const auto* args = value->find("args"); args != nullptr && args->is_array()) {
    for (const auto& a : args->elements()) {
      if (a.is_string()) launch.args.push_back(a.as_string());
    }
  }
  if (const auto* cwd = value->find("cwd"); cwd != nullptr && cwd->is_string()) launch.cwd = cwd->as_string();
  return launch;
}

class Primary final : public SingleInstance {
 public:
  Primary(Fd lock, Fd folder, Fd listener, std::string socket, std::function<void(SecondLaunch)> callback)
      : lock_(std::move(lock)),
        folder_(std::move(folder)),
        listener_(std::move(listener)),
        socket_(std::move(socket)),
        callback_(std::move(callback)) {}
  ~Primary() override {
    if (wake_write_.fd >= 0) (void)!::write(wake_write_.fd, "x", 1);
    thread_.join();
    // Unlinked while the lock is still held: a later holder binds its own.
    ::unlink(socket_.c_str());
  }
  bool is_primary() const override { return true; }

  velto_base::Status start() {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
      return velto_base::fail(velto_base::errno_error("single instance: pipe", errno));
    wake_read_ = Fd(pipe_fds[0]);
    wake_write_ = Fd(pipe_fds[1]);
    auto thread = velto_base::spawn_thread({.name = "single-instance"}, [this] { serve(); });
    if (!thread) return velto_base::fail(std::move(thread.error()));
    thread_ = std::move(*thread);
    return {};
  }

 private:
  void serve() {
    for (;;) {
      pollfd fds[2] = {{listener_.fd, POLLIN, 0}, {wake_read_.fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      Fd client(::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC));
      if (client.fd < 0) continue;
      if (!peer_is_same_user(client.fd)) {
        VLOG_WARN(kTarget, "single-instance: refused a connection from another user");
        continue;
      }
      auto message = read_all(client.fd, std::chrono::seconds(2));
      auto launch = message ? decode(*message) : std::nullopt;
      if (!launch) {
        VLOG_WARN(kTarget, "single-instance: a second launch sent no readable message");
        continue;
      }
      write_all(client.fd, "ok\n");
      client.reset();
      try {
        if (callback_) callback_(std::move(*launch));
      } catch (const velto_base::PanicUnwind&) {
        // The hooks ran; later launches are still heard.
      } catch (const std::exception& e) {
        velto_base::run_panic_hooks(
            velto_base::PanicInfo{e.what(), {__FILE__, __LINE__, 0}, "single-instance"});
      }
    }
  }

  Fd lock_;    // flock'ed for the life of the instance
  Fd folder_;  // keeps a /proc/self/fd path of the socket valid
  Fd listener_;
  std::string socket_;
  Fd wake_read_, wake_write_;
  std::function<void(SecondLaunch)> callback_;
  velto_base::Thread thread_;
};

class Secondary final : public SingleInstance {
 public:
  bool is_primary() const override { return false; }
};

// Tells the running instance about this launch; fails when it could not be reached or did not
// answer within `timeout`.
velto_base::Status notify_running(const Options& options, const Address& address,
                                  std::chrono::milliseconds timeout) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.fd < 0) return velto_base::fail(velto_base::errno_error("socket", errno));
  if (::connect(fd.fd, reinterpret_cast<const sockaddr*>(&address.addr), address.len) != 0) {
    return velto_base::fail(velto_base::errno_error("connect to the running instance", errno));
  }
  if (!peer_is_same_user(fd.fd)) return velto_base::fail("the instance socket is held by another user");
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  if (!write_all(fd.fd, encode(SecondLaunch{options.args, ec ? "" : cwd.string()}))) {
    return velto_base::fail("the running instance closed the connection");
  }
  ::shutdown(fd.fd, SHUT_WR);
  auto answer = read_all(fd.fd, timeout);
  if (!answer || *answer != "ok\n") return velto_base::fail("the running instance sent no answer");
  return {};
}

// The folder must be the user's own and closed to others: whoever can write there could take the
// lock or stand in for the running instance.
velto_base::Status check_private(int folder_fd, const std::filesystem::path& folder) {
  struct stat st {};
  if (::fstat(folder_fd, &st) != 0)
    return velto_base::fail(
        velto_base::errno_error(fmt::format("single instance: stat {}", folder.string()), errno));
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return velto_base::fail(
        fmt::format("single instance: {} is not a private folder of this user", folder.string()));
  return {};
}

Result<std::unique_ptr<SingleInstance>> become_primary(Fd lock, Fd folder, const std::string& path,
                                                       std::function<void(SecondLaunch)> callback) {
  const auto address = address_of(path);
  if (!address) return velto_base::fail("single instance: the socket path is too long");
  // We hold the lock: a socket file still there is a former holder's.
  ::unlink(path.c_str());
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.fd < 0) return velto_base::fail(velto_base::errno_error("single instance: socket", errno));
  if (::bind(listener.fd, reinterpret_cast<const sockaddr*>(&address->addr), address->len) != 0)
    return velto_base::fail(velto_base::errno_error("single instance: bind", errno));
  if (::listen(listener.fd, 16) != 0)
    return velto_base::fail(velto_base::errno_error("single instance: listen", errno));
  auto primary = std::make_unique<Primary>(std::move(lock), std::move(folder), std::move(listener), path,
                                           std::move(callback));
  VELTO_TRY(primary->start());
  return std::unique_ptr<SingleInstance>(std::move(primary));
}
}  // namespace

Result<std::unique_ptr<SingleInstance>> open_single_instance(
    Options options, std::function<void(SecondLaunch)> on_second_launch) {
  Fd folder(::open(options.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.fd < 0)
    return velto_base::fail(
        velto_base::errno_error(fmt::format("single instance: open {}", options.folder.string()), errno));
  VELTO_TRY(check_private(folder.fd, options.folder));
  const std::string path = socket_path(options.folder, folder.fd);
  const auto address = address_of(path);
  if (!address) return velto_base::fail("single instance: the socket path is too long");

  const auto deadline = std::chrono::steady_clock::now() + options.answer_timeout;
  std::optional<velto_base::Error> last;
  for (;;) {
    Fd lock(::openat(folder.fd, kLockName, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.fd < 0)
      return velto_base::fail(velto_base::errno_error("single instance: open the lock", errno));
    if (::flock(lock.fd, LOCK_EX | LOCK_NB) == 0)
      return become_primary(std::move(lock), std::move(folder), path, std::move(on_second_launch));
    if (errno != EWOULDBLOCK && errno != EINTR)
      return velto_base::fail(velto_base::errno_error("single instance: lock", errno));
    // Held: the holder may still be starting (no socket yet) or busy; it gets until the deadline.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto told = notify_running(options, *address, left);
    if (told) return std::unique_ptr<SingleInstance>(new Secondary());
    VLOG_DEBUG(kTarget, "single-instance: {}", told.error().chain());
    last = std::move(told.error());
    if (std::chrono::steady_clock::now() + kRetryPause >= deadline) break;
    std::this_thread::sleep_for(kRetryPause);
  }
  auto error = velto_base::Error(
      fmt::format("the running instance did not answer within {} ms", options.answer_timeout.count()));
  if (last) error = std::move(*last).context(error.message());
  return velto_base::fail(std::move(error));
}

}  // namespace shell::single_instance
