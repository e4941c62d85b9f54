// The fault handler in a child process of its own, which dies of the fault as the program would.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "crash_capture/capture.hpp"
#include "velto_base/thread.hpp"

namespace {

int g_report_fd = -1;

// What the program's handler does with the fault, as far as a test can see it: sends it on.
bool report_fault(const crash_capture::FaultContext& fault, void*) {
  (void)!::write(g_report_fd, &fault, sizeof fault);
  return true;
}

volatile int g_depth_limit = 1 << 30;

// Deep enough to run out of any thread's stack; the sum after the call keeps every frame.
[[gnu::noinline]] int recurse(volatile char* above, int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (above != nullptr) frame[1] = above[0];
  if (depth == g_depth_limit) return frame[0];
  return recurse(frame, depth + 1) + frame[1];
}

struct Faulted {
  bool reported = false;
  crash_capture::FaultContext fault;
  pid_t child = 0;
  int status = 0;
};

// Runs `fault` in a child with the handler attached; answers what the handler sent and how the
// child ended.
Faulted fault_in_child(const std::function<void()>& fault) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  Faulted out;
  out.child = ::fork();
  if (out.child == 0) {
    ::close(fds[0]);
    g_report_fd = fds[1];
    if (!crash_capture::attach_handler(report_fault, nullptr)) ::_exit(3);
    fault();
    ::_exit(4);
  }
  ::close(fds[1]);
  pollfd ready{fds[0], POLLIN, 0};
  if (::poll(&ready, 1, 60'000) == 1)
    out.reported = ::read(fds[0], &out.fault, sizeof out.fault) == static_cast<ssize_t>(sizeof out.fault);
  ::close(fds[0]);
  ::waitpid(out.child, &out.status, 0);
  return out;
}

// A stack overflow reaches the handler on whichever thread it happens, and the process still dies
// of it.
TEST(FaultHandler, AStackOverflowIsReportedOnTheMainThreadAndOnAStartedThread) {
  struct Case {
    const char* where;
    bool on_main_thread;
    std::function<void()> fault;
  };
  const Case cases[] = {
      {"main thread", true, [] { recurse(nullptr, 0); }},
      {"started thread", false,
       [] {
         auto thread = velto_base::spawn_thread({.name = "overflow"}, [] { recurse(nullptr, 0); });
         if (!thread) ::_exit(5);
         thread->join();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    const Faulted f = fault_in_child(c.fault);
    ASSERT_TRUE(f.reported) << "the handler never ran; child status " << f.status;
    EXPECT_EQ(f.fault.magic, crash_capture::kFaultMagic);
    EXPECT_EQ(f.fault.signal, SIGSEGV);
    EXPECT_EQ(f.fault.tid == static_cast<std::uint32_t>(f.child), c.on_main_thread) << "the faulting thread";
    EXPECT_TRUE(WIFSIGNALED(f.status) && WTERMSIG(f.status) == SIGSEGV) << "status " << f.status;
  }
}

}  // namespace
