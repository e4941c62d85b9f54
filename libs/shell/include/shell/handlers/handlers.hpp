#pragma once

#include <functional>
#include <string>

#include "shell/app/event_loop.hpp"
#include "shell/global_shortcut/global_shortcut.hpp"
#include "shell/single_instance/single_instance.hpp"
#include "shell/window/window.hpp"
#include "shell/window_state/window_state.hpp"

namespace shell::handlers {

// What the four handlers of the main window, the tray, a second launch and the marker hotkey
// reach: the shell's services and two bodies of the application.
struct Context {
  app::EventLoop* loop = nullptr;
  window::Registry* windows = nullptr;
  window_state::WindowStateStore* window_state = nullptr;
  // The health tick with a refresh (clears a shown alert, repaints the tray mark).
  std::function<void()> refresh_health;
  // The body of the drop_marker command; its result is the body's to report.
  std::function<void()> drop_marker;
};

inline constexpr const char* kMainWindow = "main";
// Closing the main window saves these: size, position and maximized state.
inline constexpr std::uint32_t kCloseToTrayFlags =
    window_state::Size | window_state::Position | window_state::Maximized;

// Main window only: a close request hides the window, keeps it and saves the geometry of every
// window; gaining focus refreshes the health mark. Everything else passes.
void on_window_event(const Context& ctx, window::Window& window, window::WindowEvent& event);

// "quit" asks the loop to end with code 0; "show" shows and focuses the main window (a
// minimized window stays minimized); other ids do nothing.
void on_tray_menu_event(const Context& ctx, const std::string& item_id);

// Shows, restores and focuses the main window; the launch's arguments are not used.
void on_second_instance(const Context& ctx, const single_instance::SecondLaunch& launch);

// Every delivered press runs the marker body once.
void on_marker_hotkey(const Context& ctx, const global_shortcut::ShortcutEvent& event);

}  // namespace shell::handlers
