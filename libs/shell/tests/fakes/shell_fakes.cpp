#include "fakes/shell_fakes.hpp"

#include <fmt/format.h>

namespace shell::testing {

window::Status FakeWindow::step(const std::string& call, const std::string& name) {
  calls.push_back(call);
  if (const auto it = failures.find(name); it != failures.end()) return velto_base::fail(it->second);
  return {};
}

window::Status FakeWindow::show() {
  VELTO_TRY(step("show", "show"));
  visible = true;
  return {};
}
window::Status FakeWindow::hide() {
  VELTO_TRY(step("hide", "hide"));
  visible = false;
  return {};
}
window::Status FakeWindow::unminimize() {
  VELTO_TRY(step("unminimize", "unminimize"));
  minimized = false;
  return {};
}
window::Status FakeWindow::set_focus() {
  VELTO_TRY(step("set_focus", "set_focus"));
  focused = true;
  return {};
}
window::Status FakeWindow::maximize() {
  VELTO_TRY(step("maximize", "maximize"));
  maximized = true;
  return {};
}
window::Status FakeWindow::set_title(const std::string& t) {
  VELTO_TRY(step("set_title " + t, "set_title"));
  title_text = t;
  return {};
}
window::Status FakeWindow::set_size(window::PhysicalSize s) {
  VELTO_TRY(step(fmt::format("set_size {}x{}", s.width, s.height), "set_size"));
  size = s;
  return {};
}
window::Status FakeWindow::set_position(window::PhysicalPosition p) {
  VELTO_TRY(step(fmt::format("set_position {},{}", p.x, p.y), "set_position"));
  position = p;
  return {};
}

#define FAKE_QUERY(name, expr)                                                                        \
  if (const auto it = failures.find(name); it != failures.end()) return velto_base::fail(it->second); \
  return expr

window::Result<std::string> FakeWindow::title() {
  FAKE_QUERY("title", title_text);
}
window::Result<bool> FakeWindow::is_visible() {
  FAKE_QUERY("is_visible", visible);
}
window::Result<bool> FakeWindow::is_maximized() {
  FAKE_QUERY("is_maximized", maximized);
}
window::Result<bool> FakeWindow::is_minimized() {
  FAKE_QUERY("is_minimized", minimized);
}
window::Result<bool> FakeWindow::is_focused() {
  FAKE_QUERY("is_focused", focused);
}
window::Result<std::optional<window::MonitorInfo>> FakeWindow::current_monitor() {
  FAKE_QUERY("current_monitor", monitor);
}
window::Result<std::vector<window::MonitorInfo>> FakeWindow::available_monitors() {
  std::vector<window::MonitorInfo> out;
  if (monitor) out.push_back(*monitor);
  FAKE_QUERY("available_monitors", out);
}
window::Result<window::PhysicalSize> FakeWindow::outer_size() {
  FAKE_QUERY("outer_size", size);
}
window::Result<window::PhysicalSize> FakeWindow::inner_size() {
  FAKE_QUERY("inner_size", size);
}
window::Result<window::PhysicalPosition> FakeWindow::outer_position() {
  FAKE_QUERY("outer_position", position);
}
#undef FAKE_QUERY

window::Status FakeWindow::request_close() {
  VELTO_TRY(step("request_close", "request_close"));
  auto e = fire(window::WindowEventKind::CloseRequested);
  if (!e.close_prevented) visible = false;
  return {};
}

window::WindowEvent FakeWindow::fire(window::WindowEventKind kind) {
  window::WindowEvent event{kind};
  if (handler_) handler_(*this, event);
  return event;
}

int FakeEventLoop::run(std::function<velto_base::Status()> setup,
                       std::function<void(const app::RunEvent&)> on_run_event) {
  if (setup) {
    if (auto st = setup(); !st) return 1;
  }
  if (on_run_event) {
    on_run_event({app::RunEventKind::Ready, 0});
    const int code = exit_requests.empty() ? 0 : exit_requests.front();
    on_run_event({app::RunEventKind::ExitRequested, code});
    on_run_event({app::RunEventKind::Exit, code});
    return code;
  }
  return 0;
}

tray::Status FakeTray::set_icon(const icon::Image& image) {
  icons.push_back(image);
  return {};
}
tray::Status FakeTray::set_tooltip(const std::optional<std::string>& text) {
  tooltips.push_back(text);
  return {};
}

velto_base::Status FakeShortcuts::register_shortcut(
    std::string_view accelerator, std::function<void(const global_shortcut::ShortcutEvent&)> handler) {
  auto parsed = VELTO_TRY(global_shortcut::parse_accelerator(accelerator));
  const auto key = parsed.canonical();
  std::lock_guard lock(mutex_);
  if (registered_.contains(key))
    return velto_base::fail(fmt::format("{} is already registered", accelerator));
  for (const auto& t : taken) {
    if (t == key)
      return velto_base::fail(fmt::format("{} is already in use by another application", accelerator));
  }
  registered_[key] = {std::string(accelerator), std::move(handler)};
  return {};
}
velto_base::Status FakeShortcuts::unregister(std::string_view accelerator) {
  auto parsed = VELTO_TRY(global_shortcut::parse_accelerator(accelerator));
  std::lock_guard lock(mutex_);
  if (registered_.erase(parsed.canonical()) == 0)
    return velto_base::fail(fmt::format("{} is not registered", accelerator));
  return {};
}
velto_base::Status FakeShortcuts::unregister_all() {
  std::lock_guard lock(mutex_);
  registered_.clear();
  return {};
}
bool FakeShortcuts::is_registered(std::string_view accelerator) {
  auto parsed = global_shortcut::parse_accelerator(accelerator);
  std::lock_guard lock(mutex_);
  return parsed && registered_.contains(parsed->canonical());
}
bool FakeShortcuts::press(std::string_view accelerator) {
  auto parsed = global_shortcut::parse_accelerator(accelerator);
  if (!parsed) return false;
  std::function<void(const global_shortcut::ShortcutEvent&)> handler;
  std::string text;
  {
    std::lock_guard lock(mutex_);
    const auto it = registered_.find(parsed->canonical());
    if (it == registered_.end()) return false;
    text = it->second.first;
    handler = it->second.second;
  }
  handler({text});
  return true;
}

}  // namespace shell::testing
