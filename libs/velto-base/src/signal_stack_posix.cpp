#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include "velto_base/signal_stack.hpp"

namespace velto_base {
namespace {

std::size_t page_size() {
  const long size = ::sysconf(_SC_PAGESIZE);
  return size > 0 ? static_cast<std::size_t>(size) : 4096;
}

}  // namespace

SignalStack::SignalStack() {
  if (has_signal_stack()) return;
  // A guard page below the stack: a handler that overruns it faults instead of writing over
  // whatever lies beneath.
  const std::size_t guard = page_size();
  void* memory = ::mmap(nullptr, guard + kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return;
  (void)::mprotect(memory, guard, PROT_NONE);
  stack_t stack{};
  stack.ss_sp = static_cast<char*>(memory) + guard;
  stack.ss_size = kSize;
  if (::sigaltstack(&stack, nullptr) != 0) {
    ::munmap(memory, guard + kSize);
    return;
  }
  memory_ = memory;
}

SignalStack::~SignalStack() {
  if (memory_ == nullptr) return;
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  (void)::sigaltstack(&off, nullptr);
  ::munmap(memory_, page_size() + kSize);
}

bool has_signal_stack() {
  stack_t current{};
  return ::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0;
}

}  // namespace velto_base
