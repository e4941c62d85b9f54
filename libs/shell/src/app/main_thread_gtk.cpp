#include "shell/app/main_thread.hpp"

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "app/guard.hpp"

namespace shell::app {
namespace {
std::atomic<std::thread::id> g_main_thread{};

gboolean run_posted(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  detail::run_guarded(*fn);
  return G_SOURCE_REMOVE;
}
void destroy_posted(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}
}  // namespace

bool on_main_thread() {
  return g_main_thread.load() == std::this_thread::get_id();
}

void post_to_main(std::function<void()> fn) {
  // An idle source at default priority: dispatched in the order queued, after pending events.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)), destroy_posted);
}

void post_after(std::chrono::milliseconds delay, std::function<void()> fn) {
  const auto ms = static_cast<guint>(std::max<std::chrono::milliseconds::rep>(0, delay.count()));
  g_timeout_add_full(G_PRIORITY_DEFAULT, ms, run_posted, new std::function<void()>(std::move(fn)),
                     destroy_posted);
}

namespace detail {
void set_main_thread() {
  g_main_thread.store(std::this_thread::get_id());
}
}  // namespace detail

}  // namespace shell::app
