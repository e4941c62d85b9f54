#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "shell/single_instance/single_instance.hpp"
#include "velto_base/panic.hpp"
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

// The name lives in the abstract namespace (leading NUL): nothing on disk, gone with the process.
std::pair<sockaddr_un, socklen_t> address_of(const std::string& app_id) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string name = fmt::format("{}.single-instance.{}", app_id, ::getuid());
  const std::size_t len = std::min(name.size(), sizeof(addr.sun_path) - 1);
  std::memcpy(addr.sun_path + 1, name.data(), len);
  return {addr, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + len)};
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
  Primary(Fd listener, std::function<void(SecondLaunch)> callback)
      : listener_(std::move(listener)), callback_(std::move(callback)) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) == 0) {
      wake_read_ = Fd(pipe_fds[0]);
      wake_write_ = Fd(pipe_fds[1]);
    }
    thread_ = std::thread([this] {
      velto_base::set_current_thread_name("single-instance");
      serve();
    });
  }
  ~Primary() override {
    if (wake_write_.fd >= 0) (void)!::write(wake_write_.fd, "x", 1);
    if (thread_.joinable()) thread_.join();
  }
  bool is_primary() const override { return true; }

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

  Fd listener_;
  Fd wake_read_, wake_write_;
  std::function<void(SecondLaunch)> callback_;
  std::thread thread_;
};

class Secondary final : public SingleInstance {
 public:
  bool is_primary() const override { return false; }
};

// Tells the running instance about this launch. A peer of another user does not count as one.
Result<bool> notify_running(const Options& options, const sockaddr_un& addr, socklen_t len) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.fd < 0) return velto_base::fail(velto_base::errno_error("socket", errno));
  if (::connect(fd.fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    return velto_base::fail(velto_base::errno_error("connect to the running instance", errno));
  }
  if (!peer_is_same_user(fd.fd)) return false;
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  if (!write_all(fd.fd, encode(SecondLaunch{options.args, ec ? "" : cwd.string()}))) {
    return velto_base::fail("the running instance closed the connection");
  }
  ::shutdown(fd.fd, SHUT_WR);
  auto answer = read_all(fd.fd, options.answer_timeout);
  if (!answer || *answer != "ok\n") return velto_base::fail("the running instance did not answer");
  return true;
}
}  // namespace

Result<std::unique_ptr<SingleInstance>> open_single_instance(
    Options options, std::function<void(SecondLaunch)> on_second_launch) {
  const auto [addr, len] = address_of(options.app_id);
  for (int attempt = 0; attempt < 3; ++attempt) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.fd < 0) return velto_base::fail(velto_base::errno_error("single instance: socket", errno));
    if (::bind(fd.fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0) {
      if (::listen(fd.fd, 16) != 0)
        return velto_base::fail(velto_base::errno_error("single instance: listen", errno));
      return std::unique_ptr<SingleInstance>(new Primary(std::move(fd), std::move(on_second_launch)));
    }
    if (errno != EADDRINUSE) return velto_base::fail(velto_base::errno_error("single instance: bind", errno));
    auto told = notify_running(options, addr, len);
    if (told && *told) return std::unique_ptr<SingleInstance>(new Secondary());
    if (told && !*told) {
      // Someone else holds our name: run without the lock rather than not at all.
      VLOG_WARN(kTarget,
                "single-instance: the instance name is held by another user; running without the lock");
      return std::unique_ptr<SingleInstance>(new Primary(Fd(), nullptr));
    }
    // The holder went away between our bind and connect: try to take the name again.
    VLOG_DEBUG(kTarget, "single-instance: {}", told.error().chain());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return velto_base::fail("single instance: the running instance did not answer");
}

}  // namespace shell::single_instance
