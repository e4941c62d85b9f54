#include "shell/window/window.hpp"

namespace shell::window {

// A window let go here may be the last reference: its destruction waits for the main thread,
// which may itself be waiting for the registry, so it happens after the lock is released.
void Registry::add(std::shared_ptr<Window> window) {
  const std::string label = window->label();
  std::lock_guard lock(mutex_);
  windows_[label].swap(window);
}

void Registry::remove(const std::string& label) {
  std::shared_ptr<Window> gone;
  {
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(label);
    if (it == windows_.end()) return;
    gone = std::move(it->second);
    windows_.erase(it);
  }
}

std::shared_ptr<Window> Registry::get(const std::string& label) const {
  std::lock_guard lock(mutex_);
  const auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Window>> Registry::all() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Window>> out;
  for (const auto& [label, window] : windows_)
    out.push_back(window);
  return out;
}

}  // namespace shell::window
