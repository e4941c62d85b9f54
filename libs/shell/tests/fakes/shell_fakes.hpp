#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/app/event_loop.hpp"
#include "shell/global_shortcut/global_shortcut.hpp"
#include "shell/notice/notice.hpp"
#include "shell/tray/tray.hpp"
#include "shell/window/window.hpp"

// Stand-ins for the shell's services, so the application's start-up and handlers can be tested
// without a display. Each records what it was asked to do.
namespace shell::testing {

class FakeWindow : public window::Window {
 public:
  explicit FakeWindow(std::string label = "main") : label_(std::move(label)) {}

  // State the queries answer (and the setters change).
  bool visible = true, maximized = false, minimized = false, focused = false;
  std::string title_text = "Velto";
  std::optional<window::MonitorInfo> monitor =
      window::MonitorInfo{"MON-A", {0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 1.0};
  window::PhysicalSize size{2000, 1250};
  window::PhysicalPosition position{-40, -85};
  // A failure text makes the named query or setter fail ("is_maximized", "set_size", ...).
  std::map<std::string, std::string> failures;
  // Every call, in order ("show", "set_size 1920x1080", ...).
  std::vector<std::string> calls;

  const std::string& label() const override { return label_; }
  window::Status show() override;
  window::Status hide() override;
  window::Status unminimize() override;
  window::Status set_focus() override;
  window::Status maximize() override;
  window::Status set_title(const std::string& title) override;
  window::Status set_size(window::PhysicalSize s) override;
  window::Status set_position(window::PhysicalPosition p) override;
  window::Result<std::string> title() override;
  window::Result<bool> is_visible() override;
  window::Result<bool> is_maximized() override;
  window::Result<bool> is_minimized() override;
  window::Result<bool> is_focused() override;
  window::Result<std::optional<window::MonitorInfo>> current_monitor() override;
  window::Result<std::vector<window::MonitorInfo>> available_monitors() override;
  window::Result<window::PhysicalSize> outer_size() override;
  window::Result<window::PhysicalSize> inner_size() override;
  window::Result<window::PhysicalPosition> outer_position() override;
  window::Status request_close() override;
  void set_event_handler(window::WindowEventHandler handler) override { handler_ = std::move(handler); }
  // Delivers an event as the shell would.
  window::WindowEvent fire(window::WindowEventKind kind);

 private:
  window::Status step(const std::string& call, const std::string& name);
  std::string label_;
  window::WindowEventHandler handler_;
};

// Runs posted work at once; records exit requests.
class FakeEventLoop : public app::EventLoop {
 public:
  std::vector<int> exit_requests;
  int run(std::function<velto_base::Status()> setup,
          std::function<void(const app::RunEvent&)> on_run_event) override;
  void request_exit(int code) override { exit_requests.push_back(code); }
  void post(std::function<void()> fn) override { fn(); }
};

class FakeTray : public tray::Tray {
 public:
  explicit FakeTray(tray::TrayConfig config) : config(std::move(config)) {}
  tray::TrayConfig config;
  std::vector<icon::Image> icons;
  std::vector<std::optional<std::string>> tooltips;
  const std::string& id() const override { return config.id; }
  tray::Status set_icon(const icon::Image& image) override;
  tray::Status set_tooltip(const std::optional<std::string>& text) override;
  bool host_connected() override { return true; }
  // Chooses a menu item as the user would.
  void choose(const std::string& item_id) { config.on_menu_event(item_id); }
};

class FakeShortcuts : public global_shortcut::GlobalShortcuts {
 public:
  // Accelerator texts (as canonical forms) that "another program" holds.
  std::vector<std::string> taken;
  velto_base::Status register_shortcut(
      std::string_view accelerator,
      std::function<void(const global_shortcut::ShortcutEvent&)> handler) override;
  velto_base::Status unregister(std::string_view accelerator) override;
  velto_base::Status unregister_all() override;
  bool is_registered(std::string_view accelerator) override;
  // Presses a registered combination; false when none matches.
  bool press(std::string_view accelerator);

 private:
  std::mutex mutex_;
  std::map<std::string, std::pair<std::string, std::function<void(const global_shortcut::ShortcutEvent&)>>>
      registered_;
};

class FakeNotifier : public notice::Notifier {
 public:
  std::vector<std::pair<std::string, std::string>> shown;
  void show(std::string summary, std::string body) override {
    shown.emplace_back(std::move(summary), std::move(body));
  }
};

}  // namespace shell::testing
