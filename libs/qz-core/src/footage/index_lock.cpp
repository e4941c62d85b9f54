#include "qz_core/footage/index_lock.hpp"

#include <string>
#include <unordered_map>

namespace qz_core::footage {

namespace {

struct Registry {
  std::mutex mu;
  // Weak, so a lock nobody holds is forgotten; a later holder then gets a fresh one, which is
  // just as good since nobody can be inside the old one.
  std::unordered_map<std::string, std::weak_ptr<std::mutex>> locks;
  std::size_t prune_at = 64;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: locks may be taken during exit
  return *r;
}

}  // namespace

std::filesystem::path index_lock_key(const std::filesystem::path& index_path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(index_path, ec);
  if (ec) return index_path.lexically_normal();
  std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute, ec);
  return ec ? absolute.lexically_normal() : resolved;
}

std::shared_ptr<std::mutex> index_mutex(const std::filesystem::path& index_path) {
  std::string key = index_lock_key(index_path).string();
  Registry& r = registry();
  std::lock_guard guard(r.mu);
  std::weak_ptr<std::mutex>& slot = r.locks[key];
  std::shared_ptr<std::mutex> m = slot.lock();
  if (!m) {
    m = std::make_shared<std::mutex>();
    slot = m;
  }
  if (r.locks.size() >= r.prune_at) {
    std::erase_if(r.locks, [](const auto& entry) { return entry.second.expired(); });
    r.prune_at = std::max<std::size_t>(64, r.locks.size() * 2);
  }
  return m;
}

IndexLock::IndexLock(const std::filesystem::path& index_path)
    : mutex_(index_mutex(index_path)), lock_(*mutex_) {}

}  // namespace qz_core::footage
