#pragma once

#include <exception>
#include <functional>

namespace shell::app::detail {

// Runs code called from a GLib callback. An exception must not unwind through C frames: it is
// kept, the loop is asked to end, and EventLoop::run() rethrows it on the main thread, where the
// panic boundary of the process entry handles it.
void run_guarded(const std::function<void()>& fn);

// The exception kept by run_guarded (null when none); taking it clears it.
std::exception_ptr take_pending_exception();

// Set by the running loop: what run_guarded calls to end the loop after an exception.
void set_loop_quit(std::function<void()> quit);

}  // namespace shell::app::detail
