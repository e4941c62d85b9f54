#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "velto_base/error.hpp"

namespace shell::window {

using velto_base::Result;
using velto_base::Status;

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};

struct Rect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// One monitor, in physical pixels.
struct MonitorInfo {
  std::string name;
  Rect bounds;
  Rect work_area;  // the part not taken by panels and docks
  double scale_factor = 1.0;
  friend bool operator==(const MonitorInfo&, const MonitorInfo&) = default;
};

enum class WindowEventKind { CloseRequested, Focused, Unfocused, Moved, Resized, Destroyed };

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::Focused;
  // CloseRequested only: the handler sets this to keep the window open.
  bool close_prevented = false;
  void prevent_close() { close_prevented = true; }
};

class Window;
using WindowEventHandler = std::function<void(Window&, WindowEvent&)>;

// A top-level window of the shell, named by its label. Every operation may be called from any
// thread: it runs on the main thread and the caller waits for it. Events reach the handler on
// the main thread.
class Window {
 public:
  virtual ~Window() = default;

  virtual const std::string& label() const = 0;

  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status unminimize() = 0;
  virtual Status set_focus() = 0;
  virtual Status maximize() = 0;
  virtual Status set_title(const std::string& title) = 0;
  // Physical size of the window's content (without a window manager's frame).
  virtual Status set_size(PhysicalSize size) = 0;
  // Physical position of the window's outer top-left corner.
  virtual Status set_position(PhysicalPosition position) = 0;

  virtual Result<std::string> title() = 0;
  virtual Result<bool> is_visible() = 0;
  virtual Result<bool> is_maximized() = 0;
  virtual Result<bool> is_minimized() = 0;
  virtual Result<bool> is_focused() = 0;
  // The monitor that holds most of the window; none when the window lies on none.
  virtual Result<std::optional<MonitorInfo>> current_monitor() = 0;
  virtual Result<std::vector<MonitorInfo>> available_monitors() = 0;
  // Outer size and position include a window manager's frame; the inner size does not. While
  // hidden they are the values the window had when last shown.
  virtual Result<PhysicalSize> outer_size() = 0;
  virtual Result<PhysicalSize> inner_size() = 0;
  virtual Result<PhysicalPosition> outer_position() = 0;

  // Asks the window to close, as its close button does (CloseRequested reaches the handler).
  virtual Status request_close() = 0;

  // Replaces the event handler.
  virtual void set_event_handler(WindowEventHandler handler) = 0;
};

// The shell's windows by label (thread-safe). Labels compare exactly.
class Registry {
 public:
  void add(std::shared_ptr<Window> window);
  void remove(const std::string& label);
  std::shared_ptr<Window> get(const std::string& label) const;
  std::vector<std::shared_ptr<Window>> all() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Window>> windows_;
};

}  // namespace shell::window
