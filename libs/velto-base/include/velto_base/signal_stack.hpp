#pragma once

#include <cstddef>

namespace velto_base {

// An alternate signal stack for the calling thread, so that a fault handler still runs when the
// thread's own stack has overflowed. The stack is the thread's own: every thread needs one.
class SignalStack {
 public:
  // Installs a stack for the calling thread unless it has one already (a sanitizer's, say); one
  // that cannot be made leaves the thread as it was.
  SignalStack();
  // Takes the stack away again, when this object installed it; on the thread that made it.
  ~SignalStack();
  SignalStack(const SignalStack&) = delete;
  SignalStack& operator=(const SignalStack&) = delete;

  bool installed() const { return memory_ != nullptr; }

  // Room for a fault handler that reports and ends the process.
  static constexpr std::size_t kSize = 64 * 1024;

 private:
  void* memory_ = nullptr;
};

// Whether the calling thread has an alternate signal stack.
bool has_signal_stack();

}  // namespace velto_base
