// The X display's fatal I/O error: GDK's own handler ends the process at once, which would leave
// the recording's open segments unfinished. Ours hands the end to the program first.

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>

#include "shell/app/event_loop.hpp"
#include "velto_log/log.hpp"

// Last: Xlib defines None, Bool and Status as macros.
#include <X11/Xlib.h>

namespace shell::app {
namespace {

std::mutex& handler_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::shared_ptr<const std::function<void()>>& handler() {
  static auto* h = new std::shared_ptr<const std::function<void()>>;
  return *h;
}

int on_io_error(Display* display) {
  std::shared_ptr<const std::function<void()>> on_lost;
  {
    std::lock_guard lock(handler_mutex());
    on_lost = handler();
  }
  const char* name = display != nullptr ? DisplayString(display) : nullptr;
  VLOG_ERROR("shell::app", "display: lost the connection to the X server {}", name != nullptr ? name : "");
  if (on_lost && *on_lost) (*on_lost)();
  // Xlib would end the process itself once this returns; the code says it ended for the display.
  std::fflush(nullptr);
  ::_exit(1);
}

}  // namespace

void on_display_lost(std::function<void()> on_lost) {
  {
    std::lock_guard lock(handler_mutex());
    handler() = std::make_shared<const std::function<void()>>(std::move(on_lost));
  }
  XSetIOErrorHandler(&on_io_error);
}

}  // namespace shell::app
