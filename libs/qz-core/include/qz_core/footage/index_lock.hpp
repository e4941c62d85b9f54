#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

namespace qz_core::footage {

// One process-wide lock per footage index (index.jsonl). Whoever appends a line, rewrites the
// file or reads it holds the lock of its path for that step, so a reader never sees half a
// line and a rewrite never loses a line appended meanwhile. Paths that name the same file
// through a symbolic link or a relative spelling share one lock. Hold it only for the file
// operation itself, never across other waits.
class IndexLock {
 public:
  explicit IndexLock(const std::filesystem::path& index_path);
  IndexLock(IndexLock&&) noexcept = default;
  IndexLock& operator=(IndexLock&&) = delete;
  IndexLock(const IndexLock&) = delete;
  IndexLock& operator=(const IndexLock&) = delete;
  ~IndexLock() = default;

 private:
  std::shared_ptr<std::mutex> mutex_;  // declared first: outlives the lock below
  std::unique_lock<std::mutex> lock_;
};

// The mutex behind IndexLock, for callers that need try_lock or their own lock type. It stays
// the same object for as long as anyone holds it.
std::shared_ptr<std::mutex> index_mutex(const std::filesystem::path& index_path);

// The key the registry files a path under: absolute, with symbolic links of the existing part
// resolved and "." and ".." removed.
std::filesystem::path index_lock_key(const std::filesystem::path& index_path);

}  // namespace qz_core::footage
