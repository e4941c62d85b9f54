#include <gtk/gtk.h>

#include <atomic>
#include <optional>

#include "app/guard.hpp"
#include "shell/app/event_loop.hpp"
#include "shell/app/main_thread.hpp"
#include "velto_base/panic.hpp"
#include "velto_log/log.hpp"

namespace shell::app {
namespace {
constexpr const char* kTarget = "shell::app";

class GtkEventLoop final : public EventLoop {
 public:
  GtkEventLoop() : loop_(g_main_loop_new(nullptr, FALSE)) {}
  ~GtkEventLoop() override { g_main_loop_unref(loop_); }

  int run(std::function<Status()> setup, std::function<void(const RunEvent&)> on_run_event) override {
    handler_ = std::move(on_run_event);
    detail::set_loop_quit([this] { g_main_loop_quit(loop_); });
    std::optional<velto_base::Error> setup_error;
    post_to_main([&] {
      if (auto st = setup ? setup() : Status{}; !st) {
        setup_error = st.error();
        g_main_loop_quit(loop_);
        return;
      }
      emit(RunEvent{RunEventKind::Ready, 0});
    });
    g_main_loop_run(loop_);
    detail::set_loop_quit(nullptr);
    if (auto pending = detail::take_pending_exception()) std::rethrow_exception(pending);
    if (setup_error) velto_base::panic(fmt::format("Failed to setup app: {:#}", *setup_error));
    const int code = exit_code_.load();
    emit(RunEvent{RunEventKind::Exit, code});
    // Let queued work (window destruction, finished replies) settle before the shell goes away.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (auto pending = detail::take_pending_exception()) std::rethrow_exception(pending);
    return code;
  }

  void request_exit(int code) override {
    post_to_main([this, code] {
      if (exiting_) return;
      exiting_ = true;
      exit_code_.store(code);
      VLOG_DEBUG(kTarget, "exit requested with code {}", code);
      emit(RunEvent{RunEventKind::ExitRequested, code});
      g_main_loop_quit(loop_);
    });
  }

  void post(std::function<void()> fn) override { post_to_main(std::move(fn)); }

 private:
  void emit(const RunEvent& event) {
    if (handler_) handler_(event);
  }

  GMainLoop* loop_;
  std::function<void(const RunEvent&)> handler_;
  bool exiting_ = false;
  std::atomic<int> exit_code_{0};
};
}  // namespace

Result<std::unique_ptr<EventLoop>> open_event_loop() {
  // Global shortcuts and window placement need X11; a Wayland session runs us through XWayland.
  gdk_set_allowed_backends("x11");
  // The window's class ("velto", "Velto") is what the desktop entry's StartupWMClass matches,
  // whatever the file the program was started from is called.
  g_set_prgname("velto");
  gdk_set_program_class("Velto");
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    return velto_base::fail(
        fmt::format("cannot open the X display {}", display ? display : "(DISPLAY is unset)"));
  }
  detail::set_main_thread();
  return std::unique_ptr<EventLoop>(new GtkEventLoop());
}

}  // namespace shell::app
