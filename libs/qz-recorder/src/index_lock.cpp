#include "index_lock.hpp"

#include <map>
#include <memory>
#include <string>

namespace qz_recorder::pipeline {

std::unique_lock<std::mutex> lock_index_path(const std::filesystem::path& index_path) {
  static std::mutex registry_mutex;
  // Locks live for the process: one per index file ever appended to, a few per recorded source.
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::error_code ec;
  auto absolute = std::filesystem::absolute(index_path, ec);
  const std::string key = (ec ? index_path : absolute).lexically_normal().string();
  std::mutex* lock = nullptr;
  {
    std::lock_guard guard(registry_mutex);
    auto& slot = locks[key];
    if (!slot) slot = std::make_unique<std::mutex>();
    lock = slot.get();
  }
  return std::unique_lock<std::mutex>(*lock);
}

}  // namespace qz_recorder::pipeline
