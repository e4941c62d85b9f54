#pragma once

// The crash-capture facility: a named local channel between an application and its crash
// monitor process. The application connects by name and pings; its fault handler asks the
// monitor for a minidump with the fault's context. The monitor serves one client: the process
// that started it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "velto_base/error.hpp"

namespace crash_capture {

using velto_base::Result;
using velto_base::Status;

// What the fault handler sends: the faulting thread, the signal and the registers at the fault
// as the kernel saved them (the x86-64 mcontext general registers and FXSAVE area).
struct FaultContext {
  std::uint32_t magic = 0;
  std::uint32_t tid = 0;
  std::int32_t signal = 0;
  std::int32_t si_code = 0;
  std::uint64_t address = 0;
  std::uint64_t gregs[23] = {};
  std::uint8_t fxsave[512] = {};
  std::uint32_t has_fxsave = 0;
  std::uint32_t reserved = 0;
};

// The application's side: two connections to the monitor, one for pings and one kept ready for
// the fault handler, which must neither lock nor allocate.
class Client {
 public:
  // Connects both to the server `name`, which must be held by the process `server_pid`.
  static Result<std::unique_ptr<Client>> connect(std::string_view name, std::uint32_t server_pid);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends a ping and waits (at most 5 s) for its answer.
  Status ping();
  // Async-signal-safe: sends the fault and waits for the monitor to finish the dump.
  bool request_dump(const FaultContext& fault) const noexcept;

 private:
  Client(int ping_fd, int crash_fd) : ping_fd_(ping_fd), crash_fd_(crash_fd) {}
  int ping_fd_;
  int crash_fd_;
};

// The process-wide native fault handler (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP), on the
// faulting thread's alternate signal stack: the attaching thread gets one here, the threads started
// through velto_base::spawn_thread carry their own. On a fault it calls `on_fault` with the fault's
// context once, then lets the signal kill the process as it would have. `on_fault` runs inside a
// signal handler: it must be async-signal-safe. Fails when a handler is attached already.
Status attach_handler(bool (*on_fault)(const FaultContext&, void*), void* data);
// Restores the previous handlers.
void detach_handler();

// The monitor's side.
struct MonitorHandler {
  // A dump request: answers whether to end the loop. The client is answered after it returns.
  std::function<bool(const FaultContext& fault, std::uint32_t pid)> on_dump;
};

class Server {
 public:
  // Listens under `name`, for the process `client_pid` only.
  static Result<std::unique_ptr<Server>> open(std::string_view name, std::uint32_t client_pid);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves until the handler ends the loop, the client disconnects, or it sends no ping for
  // `stale` (counted from its connection).
  Status run(const MonitorHandler& handler, std::chrono::milliseconds stale);

 private:
  Server(int fd, std::uint32_t pid) : fd_(fd), client_pid_(pid) {}
  int fd_;
  std::uint32_t client_pid_;
};

inline constexpr std::uint32_t kFaultMagic = 0x56434631;  // "VCF1"

}  // namespace crash_capture
