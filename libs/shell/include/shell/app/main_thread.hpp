#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

namespace shell::app {

// The thread that owns the GTK main context (the one that initialised the shell).
bool on_main_thread();

// Queues `fn` on the main context (runs it in order with everything else queued there).
void post_to_main(std::function<void()> fn);

// Queues `fn` on the main context once `delay` has passed (a main-loop timer, not a thread).
void post_after(std::chrono::milliseconds delay, std::function<void()> fn);

// Runs `fn` on the main thread and waits for its result: at once when called there, else
// through the main context. A caller off the main thread must not hold a lock the main thread
// may wait for.
template <class F>
auto call_on_main(F&& fn) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  if (on_main_thread()) return fn();
  std::packaged_task<R()> task(std::forward<F>(fn));
  auto future = task.get_future();
  auto shared = std::make_shared<std::packaged_task<R()>>(std::move(task));
  post_to_main([shared] { (*shared)(); });
  return future.get();
}

namespace detail {
// Marks the calling thread as the main thread (done by the loop's initialisation).
void set_main_thread();
}  // namespace detail

}  // namespace shell::app
