#include "shell/window/window.hpp"

namespace shell::window {

void Registry::add(std::shared_ptr<Window> window) {
  std::lock_guard lock(mutex_);
  const std::string label = window->label();
  windows_[label] = std::move(window);
}

void Registry::remove(const std::string& label) {
  std::lock_guard lock(mutex_);
  windows_.erase(label);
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
