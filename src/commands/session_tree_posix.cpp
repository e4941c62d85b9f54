#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <string_view>

#include "commands/session_tree.hpp"

namespace app::commands {

namespace {

// An open folder; closes it when dropped.
class Folder {
 public:
  explicit Folder(DIR* d) : dir_(d) {}
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  bool is_open() const { return dir_ != nullptr; }
  int fd() const { return ::dirfd(dir_); }
  // The next entry other than "." and ".."; null at the end and when the listing fails.
  const dirent* next() {
    for (;;) {
      const dirent* e = ::readdir(dir_);
      if (e == nullptr) return nullptr;
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) return e;
    }
  }

 private:
  DIR* dir_;
};

// The sub-folder `name`, never through a link; errno tells why not.
DIR* open_below(int parent, const char* name) {
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    errno = err;
  }
  return d;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

bool is_video_name(std::string_view name) {
  return name.size() > 4 && name.ends_with(".mp4");
}

struct Walk {
  SessionTree tree;
  // Retention's scan gives up on the rest of a session at a folder it cannot open.
  bool video_search_over = false;

  void folder(Folder& dir) {
    while (const dirent* e = dir.next()) {
      // Links add nothing and are never entered.
      if (e->d_type == DT_LNK) continue;
      if (e->d_type == DT_DIR) {
        sub_folder(dir.fd(), e->d_name);
        continue;
      }
      struct stat st {};
      if (::fstatat(dir.fd(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone since
      if (S_ISDIR(st.st_mode)) {
        sub_folder(dir.fd(), e->d_name);
        continue;
      }
      if (S_ISLNK(st.st_mode)) continue;
      tree.size_bytes =
          saturating_add(tree.size_bytes, st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0);
      if (video_search_over || !S_ISREG(st.st_mode) || !is_video_name(e->d_name)) continue;
      const velto_time::Instant modified{static_cast<std::int64_t>(st.st_mtim.tv_sec),
                                         static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
      if (!tree.newest_video || *tree.newest_video < modified) tree.newest_video = modified;
    }
  }

  void sub_folder(int parent, const char* name) {
    Folder sub(open_below(parent, name));
    if (!sub.is_open()) {
      if (errno != ENOENT && errno != ELOOP && errno != ENOTDIR) video_search_over = true;
      return;
    }
    folder(sub);
  }
};

}  // namespace

SessionTree walk_session_tree(const std::filesystem::path& folder) {
  Folder dir(open_below(AT_FDCWD, folder.c_str()));
  if (!dir.is_open()) return {};
  Walk walk;
  walk.folder(dir);
  return walk.tree;
}

}  // namespace app::commands
