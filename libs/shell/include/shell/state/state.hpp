#pragma once

#include <any>
#include <map>
#include <memory>
#include <mutex>
#include <typeindex>

namespace shell::state {

// The application's shared state, one value per type, for the life of the process. Commands
// and handlers look their state up by its type.
class StateStore {
 public:
  // Keeps `value` as the one T; false (and nothing changes) when a T is managed already.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return values_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
  }
  // The managed T, or null when none is.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    const auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace shell::state
