#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "app/crash_monitor.hpp"
#include "app/run_state.hpp"
#include "crash_capture/capture.hpp"
#include "crash_capture/minidump.hpp"
#include "crash_capture/snapshot.hpp"
#include "velto_base/panic.hpp"
#include "velto_base/thread.hpp"

extern char** environ;

namespace app {
namespace {
using namespace std::chrono_literals;

constexpr auto kStartGrace = 200ms;
constexpr auto kConnectLimit = 3s;
constexpr auto kConnectRetry = 50ms;
constexpr auto kPingPeriod = 1s;
constexpr auto kStaleClient = 5s;

// Lives to the end of the process: the fault handler may still use it after run() returned.
std::shared_ptr<crash_capture::Client> g_client;
bool g_attached = false;

bool on_fault(const crash_capture::FaultContext& fault, void* client) {
  return static_cast<const crash_capture::Client*>(client)->request_dump(fault);
}

velto_base::Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return velto_base::fail("write the minidump: " + velto_base::errno_text(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

bool serve_dump(const crash_capture::FaultContext& fault, std::uint32_t pid) {
  auto file = create_dump_file();
  velto_base::Status dumped;
  if (!file) {
    dumped = velto_base::fail(file.error());
  } else if (auto dump = crash_capture::snapshot_process(pid, fault); !dump) {
    dumped = velto_base::fail(std::move(dump.error()));
  } else {
    dumped = write_all(file->fd, crash_capture::minidump_bytes(*dump));
  }
  return record_native_fault(dumped, std::move(file));
}

[[noreturn]] void monitor_failed(const velto_base::Error& error) {
  std::fprintf(stderr, "crash monitor failed: %s\n", error.chain().c_str());
  std::exit(0);
}

}  // namespace

CrashMonitorChild::CrashMonitorChild(CrashMonitorChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), name_(std::move(other.name_)) {}

CrashMonitorChild::~CrashMonitorChild() {
  if (pid_ <= 0) return;
  // The monitor ends with code 1 on SIGTERM; one that is gone already counts as ended.
  (void)::kill(pid_, SIGTERM);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

std::optional<CrashMonitorChild> spawn_crash_monitor() {
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return std::nullopt;
  self[n] = '\0';
  std::string name = crash_server_name();
  std::string version = crash_version();
  char flag[] = "--crash-monitor";
  char* argv[] = {self, flag, name.data(), version.data(), nullptr};
  // The monitor must hold none of this process's files or sockets.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, self, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::nullopt;
  // Where Yama restricts ptrace to ancestors, the monitor still has to reach its parent.
  (void)::prctl(PR_SET_PTRACER, static_cast<unsigned long>(pid), 0, 0, 0);
  std::this_thread::sleep_for(kStartGrace);
  return CrashMonitorChild(pid, std::move(name));
}

bool connect_crash_monitor(const CrashMonitorChild& child) {
  // A loaded machine may take longer than the start grace to load the monitor: it gets a few
  // more tries, while it still runs.
  auto client = crash_capture::Client::connect(child.name(), static_cast<std::uint32_t>(child.pid()));
  const auto deadline = std::chrono::steady_clock::now() + kConnectLimit;
  while (!client && std::chrono::steady_clock::now() < deadline &&
         ::waitpid(child.pid(), nullptr, WNOHANG) == 0) {
    std::this_thread::sleep_for(kConnectRetry);
    client = crash_capture::Client::connect(child.name(), static_cast<std::uint32_t>(child.pid()));
  }
  if (!client) return false;
  std::shared_ptr<crash_capture::Client> shared = std::move(*client);
  auto pinger = velto_base::spawn_thread({}, [shared] {
    for (;;) {
      std::this_thread::sleep_for(kPingPeriod);
      if (!shared->ping()) return;
    }
  });
  if (!pinger) velto_base::panic("failed to spawn thread");
  pinger->detach();
  g_client = shared;
  g_attached = static_cast<bool>(crash_capture::attach_handler(&on_fault, g_client.get()));
  return g_attached;
}

void detach_crash_handler() {
  if (!g_attached) return;
  crash_capture::detach_handler();
  g_attached = false;
}

void run_crash_monitor(std::string_view name) {
  // Interrupt and hang-up reach the whole process group; the application answers them and ends
  // this monitor itself.
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  struct sigaction term {};
  term.sa_handler = [](int) { ::_exit(1); };
  sigemptyset(&term.sa_mask);
  ::sigaction(SIGTERM, &term, nullptr);

  auto server = crash_capture::Server::open(name, static_cast<std::uint32_t>(::getppid()));
  if (!server) monitor_failed(server.error());
  const crash_capture::MonitorHandler handler{.on_dump = &serve_dump};
  auto served = (*server)->run(handler, kStaleClient);
  server->reset();
  if (!served) monitor_failed(served.error());
  std::exit(0);
}

}  // namespace app
