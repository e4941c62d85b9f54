#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "app/exit_signals.hpp"
#include "velto_base/thread.hpp"

namespace app {
namespace {
int wake_fd = -1;

// Async-signal-safe: one byte naming the signal into the pipe.
void on_signal(int signal) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signal);
  (void)!::write(wake_fd, &byte, 1);
  errno = saved;
}
}  // namespace

velto_base::Status install_exit_signals(std::function<void(int signal)> on_request) {
  if (wake_fd >= 0) return velto_base::fail("exit signals already installed");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return velto_base::fail("exit signal pipe: " + velto_base::errno_text(errno));
  wake_fd = fds[1];
  const int read_fd = fds[0];
  auto thread = velto_base::spawn_thread({"exit-signals"}, [read_fd, on_request = std::move(on_request)] {
    unsigned char byte = 0;
    for (;;) {
      const ssize_t n = ::read(read_fd, &byte, 1);
      if (n == 1) {
        on_request(byte);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return;
      }
    }
  });
  if (!thread) return velto_base::fail(thread.error());
  thread->detach();
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGINT, SIGTERM, SIGHUP})
    ::sigaction(signal, &action, nullptr);
  return {};
}

}  // namespace app
