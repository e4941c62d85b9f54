#pragma once

#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <thread>
#include <utility>

#include "velto_base/error.hpp"
#include "velto_base/panic.hpp"

namespace velto_base {

struct ThreadOptions {
  std::optional<std::string> name;  // nullopt: an unnamed thread
  std::size_t stack_size = 0;       // 0: the platform's default
};

// A started thread; joins on destruction unless detached or joined before.
class Thread {
 public:
  Thread() = default;
  Thread(Thread&& other) noexcept : handle_(std::exchange(other.handle_, 0)) {}
  Thread& operator=(Thread&& other) noexcept;
  ~Thread();

  bool joinable() const { return handle_ != 0; }
  void join();
  void detach();

 private:
  friend Result<Thread> spawn_thread(ThreadOptions, std::function<void()>, std::source_location);
  unsigned long handle_ = 0;  // pthread_t
};

// Starts `body` on a new thread inside the panic boundary: an escaping exception or panic runs the
// hook chain and ends only that thread. Fails with "failed to spawn thread" and the system's reason.
Result<Thread> spawn_thread(ThreadOptions options, std::function<void()> body,
                            std::source_location where = std::source_location::current());

}  // namespace velto_base
