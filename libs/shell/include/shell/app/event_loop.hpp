#pragma once

#include <functional>
#include <memory>

#include "velto_base/error.hpp"

namespace shell::app {

using velto_base::Result;
using velto_base::Status;

enum class RunEventKind {
  Ready,          // the loop's first turn, right after the setup closure succeeded
  ExitRequested,  // request_exit() was called; the loop ends when the handler returns
  Exit,           // the loop is ending; the shell cleans up after the handler returns
};

struct RunEvent {
  RunEventKind kind = RunEventKind::Ready;
  int exit_code = 0;  // ExitRequested and Exit: the code the process will end with
};

// The desktop shell's event loop. It owns the main thread from run() until the loop ends;
// nothing that can block for long may run on it.
class EventLoop {
 public:
  virtual ~EventLoop() = default;

  // Runs the loop. `setup` runs once on the first turn; when it fails the process ends with
  // "Failed to setup app: {error}" (a panic on the main thread). Returns the exit code.
  virtual int run(std::function<Status()> setup, std::function<void(const RunEvent&)> on_run_event) = 0;

  // Asks the loop to end with `code` (from any thread): the handler sees ExitRequested on the
  // main thread, then Exit, then run() returns. A second request while one is under way is
  // ignored.
  virtual void request_exit(int code) = 0;

  // Runs `fn` on the main thread, after what is already queued (from any thread).
  virtual void post(std::function<void()> fn) = 0;
};

// The GTK loop (X11 display only). Fails when no display can be opened.
Result<std::unique_ptr<EventLoop>> open_event_loop();

// When the connection to the display is lost (the X server ended), `on_lost` runs on the thread
// that found it, the main thread inside the toolkit, in place of the toolkit's own immediate end
// of the process; when it returns the process ends with exit code 1. It must not call the
// toolkit. Set after open_event_loop(); a later call replaces it.
void on_display_lost(std::function<void()> on_lost);

}  // namespace shell::app
