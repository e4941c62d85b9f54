#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>

#include "crash_capture/capture.hpp"
#include "velto_base/signal_stack.hpp"

namespace crash_capture {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP};
constexpr std::size_t kSignalCount = sizeof kSignals / sizeof kSignals[0];
std::atomic<bool> g_attached{false};
bool (*g_on_fault)(const FaultContext&, void*) = nullptr;
void* g_data = nullptr;
struct sigaction g_previous[kSignalCount];
// The attaching thread's; the threads the program starts carry their own (velto_base::spawn_thread).
std::optional<velto_base::SignalStack> g_signal_stack;
// The thread that is reporting a fault, 0 while none is.
std::atomic<long> g_reporter{0};

void copy_bytes(void* to, const void* from, std::size_t n) {
  auto* d = static_cast<volatile unsigned char*>(to);
  const auto* s = static_cast<const unsigned char*>(from);
  for (std::size_t i = 0; i < n; ++i)
    d[i] = s[i];
}

void on_signal(int signal, siginfo_t* info, void* raw_context) {
  const long tid = ::syscall(SYS_gettid);
  long none = 0;
  if (g_reporter.compare_exchange_strong(none, tid)) {
    FaultContext fault;
    fault.magic = kFaultMagic;
    fault.tid = static_cast<std::uint32_t>(tid);
    fault.signal = signal;
    fault.si_code = info != nullptr ? info->si_code : 0;
    fault.address = info != nullptr ? reinterpret_cast<std::uintptr_t>(info->si_addr) : 0;
#if defined(__x86_64__)
    const auto* uc = static_cast<const ucontext_t*>(raw_context);
    if (uc != nullptr) {
      copy_bytes(fault.gregs, uc->uc_mcontext.gregs, sizeof fault.gregs);
      if (uc->uc_mcontext.fpregs != nullptr) {
        copy_bytes(fault.fxsave, uc->uc_mcontext.fpregs, sizeof fault.fxsave);
        fault.has_fxsave = 1;
      }
    }
#else
    (void)raw_context;
#endif
    if (g_on_fault != nullptr) (void)g_on_fault(fault, g_data);
  } else if (none != tid) {
    // Another thread is reporting; the process ends when it is done.
    for (;;)
      ::pause();
  }
  // Reported (or faulted again while reporting): the signal now takes its default course, as
  // soon as this handler returns. Returning to go on would only fault again.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(signal, &dfl, nullptr);
  ::syscall(SYS_tgkill, ::getpid(), tid, signal);
}

}  // namespace

Status attach_handler(bool (*on_fault)(const FaultContext&, void*), void* data) {
  bool expected = false;
  if (!g_attached.compare_exchange_strong(expected, true))
    return velto_base::fail("a crash handler is attached already");
  g_on_fault = on_fault;
  g_data = data;
  g_signal_stack.emplace();
  struct sigaction action {};
  action.sa_sigaction = &on_signal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    if (::sigaction(kSignals[i], &action, &g_previous[i]) != 0) {
      const int err = errno;
      for (std::size_t j = 0; j < i; ++j)
        ::sigaction(kSignals[j], &g_previous[j], nullptr);
      g_signal_stack.reset();
      g_attached = false;
      return velto_base::fail("install the fault handler: " + velto_base::errno_text(err));
    }
  }
  return {};
}

void detach_handler() {
  if (!g_attached.load()) return;
  for (std::size_t i = 0; i < kSignalCount; ++i)
    ::sigaction(kSignals[i], &g_previous[i], nullptr);
  g_signal_stack.reset();
  g_on_fault = nullptr;
  g_data = nullptr;
  g_attached = false;
}

}  // namespace crash_capture
