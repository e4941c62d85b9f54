#include "shell/handlers/handlers.hpp"

#include "velto_log/log.hpp"

namespace shell::handlers {
namespace {
constexpr const char* kTarget = "shell::handlers";

std::shared_ptr<window::Window> main_window(const Context& ctx) {
  return ctx.windows != nullptr ? ctx.windows->get(kMainWindow) : nullptr;
}
}  // namespace

void on_window_event(const Context& ctx, window::Window& window, window::WindowEvent& event) {
  if (window.label() != kMainWindow) return;
  switch (event.kind) {
    case window::WindowEventKind::CloseRequested: {
      (void)window.hide();
      event.prevent_close();
      if (ctx.window_state == nullptr || ctx.windows == nullptr) return;
      if (auto st = ctx.window_state->save(ctx.windows->all(), kCloseToTrayFlags); !st) {
        VLOG_WARN(kTarget, "window-state: failed to save geometry on close-to-tray: {}",
                  st.error().message());
      }
      return;
    }
    case window::WindowEventKind::Focused:
      if (ctx.refresh_health) ctx.refresh_health();
      return;
    default:
      return;
  }
}

void on_tray_menu_event(const Context& ctx, const std::string& item_id) {
  if (item_id == "quit") {
    if (ctx.loop != nullptr) ctx.loop->request_exit(0);
  } else if (item_id == "show") {
    if (auto w = main_window(ctx)) {
      (void)w->show();
      (void)w->set_focus();
    }
  }
}

void on_second_instance(const Context& ctx, const single_instance::SecondLaunch&) {
  VLOG_INFO(kTarget, "single-instance: second launch attempted; focusing existing window");
  if (auto w = main_window(ctx)) {
    (void)w->show();
    (void)w->unminimize();
    (void)w->set_focus();
  }
}

void on_marker_hotkey(const Context& ctx, const global_shortcut::ShortcutEvent&) {
  if (ctx.drop_marker) ctx.drop_marker();
}

}  // namespace shell::handlers
