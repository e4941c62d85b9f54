#include "app/guard.hpp"

#include <mutex>
#include <utility>

namespace shell::app::detail {
namespace {
std::mutex g_mutex;
std::exception_ptr g_pending;
std::function<void()> g_quit;
}  // namespace

void run_guarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    std::function<void()> quit;
    {
      std::lock_guard lock(g_mutex);
      if (!g_pending) g_pending = std::current_exception();
      quit = g_quit;
    }
    if (quit) quit();
  }
}

std::exception_ptr take_pending_exception() {
  std::lock_guard lock(g_mutex);
  return std::exchange(g_pending, nullptr);
}

void set_loop_quit(std::function<void()> quit) {
  std::lock_guard lock(g_mutex);
  g_quit = std::move(quit);
}

}  // namespace shell::app::detail
