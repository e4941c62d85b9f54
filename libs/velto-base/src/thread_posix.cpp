#include <pthread.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <type_traits>

#include "velto_base/signal_stack.hpp"
#include "velto_base/thread.hpp"

namespace velto_base {
namespace {

static_assert(std::is_same_v<pthread_t, unsigned long>);

struct Start {
  std::optional<std::string> name;
  std::function<void()> body;
  std::source_location where;
};

void* thread_entry(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  // A stack overflow on this thread still reaches the crash handler.
  SignalStack signal_stack;
  detail::run_thread_body(start->name, start->body, start->where);
  return nullptr;
}

}  // namespace

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    if (joinable()) join();
    handle_ = other.handle_;
    other.handle_ = 0;
  }
  return *this;
}

Thread::~Thread() {
  if (joinable()) join();
}

void Thread::join() {
  if (!joinable()) return;
  ::pthread_join(static_cast<pthread_t>(handle_), nullptr);
  handle_ = 0;
}

void Thread::detach() {
  if (!joinable()) return;
  ::pthread_detach(static_cast<pthread_t>(handle_));
  handle_ = 0;
}

Result<Thread> spawn_thread(ThreadOptions options, std::function<void()> body, std::source_location where) {
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  if (options.stack_size != 0) {
    int rc = ::pthread_attr_setstacksize(&attr, options.stack_size);
    if (rc != 0) {
      ::pthread_attr_destroy(&attr);
      return fail(os_error(rc).context("failed to spawn thread"));
    }
  }
  auto start = std::make_unique<Start>(Start{std::move(options.name), std::move(body), where});
  pthread_t handle{};
  int rc = ::pthread_create(&handle, &attr, thread_entry, start.get());
  ::pthread_attr_destroy(&attr);
  if (rc != 0) {
    return fail(os_error(rc).context("failed to spawn thread"));
  }
  start.release();  // owned by the thread now
  Thread t;
  t.handle_ = handle;
  return t;
}

}  // namespace velto_base
