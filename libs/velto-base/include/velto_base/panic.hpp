#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace velto_base {

// A panic is a fatal error of the code running on one thread: an explicit panic(), an exception
// that escapes a thread entry, or std::terminate. The hook chain runs on the panicking thread;
// then only that thread ends (the main thread ends the process with exit code 101).

struct PanicLocation {
  std::string file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

struct PanicInfo {
  // The payload text; nullopt when the payload is not a text (an exception of no known type).
  std::optional<std::string> message;
  PanicLocation location;
  // The panicking thread's name; nullopt for a thread started without one.
  std::optional<std::string> thread_name;
};

using PanicHook = std::function<void(const PanicInfo&)>;

// Replaces the current hook with `hook` and returns the one it replaced (the default hook prints
// "thread '{name}' panicked at {file}:{line}:{column}:\n{message}" to standard error).
PanicHook take_panic_hook();
void set_panic_hook(PanicHook hook);

// Runs the hook chain for `info` without unwinding (used by the thread wrapper and the terminate
// handler; a hook that itself panics is not re-entered).
void run_panic_hooks(const PanicInfo& info);

// Thrown by panic() after the hooks ran; only the thread-entry wrappers catch it.
struct PanicUnwind {};

// The completion handler for a task (an asio coroutine, say) whose exception ends that task only:
// it runs the hook chain for what escaped, located at `where`, and nothing for a panic(), whose
// hooks ran already.
std::function<void(std::exception_ptr)> task_panic_reporter(
    std::source_location where = std::source_location::current());

[[noreturn]] void panic(std::string message, std::source_location where = std::source_location::current());
// A panic whose payload is not a text (tests and foreign exceptions).
[[noreturn]] void panic_non_string(std::source_location where = std::source_location::current());

// The name the current thread was started with, "main" for the process's main thread, nullopt for
// an unnamed thread.
std::optional<std::string> current_thread_name();
// Names the current thread (also for debuggers, truncated to the kernel's 15 bytes).
void set_current_thread_name(std::string name);

// Installs std::terminate's handler so that a terminate runs the hook chain before aborting.
void install_terminate_handler();

// Runs `body` as the process's main function: a panic there ends the process with exit code 101.
int run_main(const std::function<int()>& body);

namespace detail {
// Runs a thread's body inside the panic boundary; `where` is where the thread was started, used
// as the location of an exception that escapes the body.
void run_thread_body(const std::optional<std::string>& name, const std::function<void()>& body,
                     const std::source_location& where);
}  // namespace detail

}  // namespace velto_base
