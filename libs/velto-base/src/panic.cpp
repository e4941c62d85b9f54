#include "velto_base/panic.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace velto_base {
namespace {

thread_local std::optional<std::string> t_thread_name;
thread_local bool t_in_hook = false;

void default_hook(const PanicInfo& info) {
  std::string text = fmt::format(
      "thread '{}' panicked at {}:{}:{}:\n{}\n", info.thread_name.value_or("<unnamed>"), info.location.file,
      info.location.line, info.location.column, info.message.value_or("Box<dyn Any>"));
  std::fwrite(text.data(), 1, text.size(), stderr);
}

struct HookSlot {
  std::mutex mu;
  std::shared_ptr<const PanicHook> hook = std::make_shared<const PanicHook>(default_hook);
};

HookSlot& slot() {
  static HookSlot* s = new HookSlot;  // never destroyed: panics may happen during exit
  return *s;
}

PanicInfo make_info(std::optional<std::string> message, const std::source_location& where) {
  PanicInfo info;
  info.message = std::move(message);
  info.location = {where.file_name(), where.line(), where.column()};
  info.thread_name = current_thread_name();
  return info;
}

[[noreturn]] void terminate_handler() {
  std::optional<std::string> message = "std::terminate called";
  if (auto ex = std::current_exception()) {
    try {
      std::rethrow_exception(ex);
    } catch (const PanicUnwind&) {
      // The hooks already ran for this panic.
      std::abort();
    } catch (const std::exception& e) {
      message = fmt::format("terminate called after throwing: {}", e.what());
    } catch (...) {
      message = std::nullopt;
    }
  }
  PanicInfo info = make_info(std::move(message), std::source_location::current());
  info.location = {"<terminate>", 0, 0};
  run_panic_hooks(info);
  std::abort();
}

}  // namespace

std::function<void(std::exception_ptr)> task_panic_reporter(std::source_location where) {
  return [where](std::exception_ptr e) {
    if (!e) return;
    std::optional<std::string> message;
    try {
      std::rethrow_exception(e);
    } catch (const PanicUnwind&) {
      return;
    } catch (const std::exception& ex) {
      message = ex.what();
    } catch (...) {
    }
    run_panic_hooks(make_info(std::move(message), where));
  };
}

PanicHook take_panic_hook() {
  auto& s = slot();
  std::lock_guard lock(s.mu);
  PanicHook previous = *s.hook;
  s.hook = std::make_shared<const PanicHook>(default_hook);
  return previous;
}

void set_panic_hook(PanicHook hook) {
  auto& s = slot();
  auto next = std::make_shared<const PanicHook>(std::move(hook));
  std::lock_guard lock(s.mu);
  s.hook = std::move(next);
}

void run_panic_hooks(const PanicInfo& info) {
  if (t_in_hook) return;  // a panic inside a hook must not recurse
  std::shared_ptr<const PanicHook> hook;
  {
    auto& s = slot();
    std::lock_guard lock(s.mu);
    hook = s.hook;
  }
  t_in_hook = true;
  try {
    if (hook && *hook) (*hook)(info);
  } catch (...) {
  }
  t_in_hook = false;
}

void panic(std::string message, std::source_location where) {
  run_panic_hooks(make_info(std::move(message), where));
  throw PanicUnwind{};
}

void panic_non_string(std::source_location where) {
  run_panic_hooks(make_info(std::nullopt, where));
  throw PanicUnwind{};
}

std::optional<std::string> current_thread_name() {
  if (t_thread_name) return t_thread_name;
  if (static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid()) return std::string("main");
  return std::nullopt;
}

void set_current_thread_name(std::string name) {
  std::string kernel_name = name.substr(0, 15);
  ::pthread_setname_np(::pthread_self(), kernel_name.c_str());
  t_thread_name = std::move(name);
}

void install_terminate_handler() {
  std::set_terminate(terminate_handler);
}

int run_main(const std::function<int()>& body) {
  try {
    return body();
  } catch (const PanicUnwind&) {
    return 101;
  } catch (const std::exception& e) {
    run_panic_hooks(make_info(std::string(e.what()), std::source_location::current()));
    return 101;
  } catch (...) {
    run_panic_hooks(make_info(std::nullopt, std::source_location::current()));
    return 101;
  }
}

namespace detail {

void run_thread_body(const std::optional<std::string>& name, const std::function<void()>& body,
                     const std::source_location& where) {
  if (name) set_current_thread_name(*name);
  try {
    body();
  } catch (const PanicUnwind&) {
  } catch (const std::exception& e) {
    run_panic_hooks(make_info(std::string(e.what()), where));
  } catch (...) {
    run_panic_hooks(make_info(std::nullopt, where));
  }
}

}  // namespace detail
}  // namespace velto_base
