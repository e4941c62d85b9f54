#include "retention/walk.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace qz_core::retention::detail {

velto_base::Result<DirReader> DirReader::open(const std::filesystem::path& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return velto_base::fail(velto_base::os_error(errno));
  return DirReader(d);
}

velto_base::Result<DirReader> DirReader::open_at(int parent, const char* name) {
  int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return velto_base::fail(velto_base::os_error(errno));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int err = errno;
    ::close(fd);
    return velto_base::fail(velto_base::os_error(err));
  }
  return DirReader(d);
}

DirReader::~DirReader() {
  if (dir_ != nullptr) ::closedir(dir_);
}

int DirReader::fd() const {
  return ::dirfd(dir_);
}

velto_base::Result<const dirent*> DirReader::next() {
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir_);
    if (e == nullptr) {
      if (errno != 0) return velto_base::fail(velto_base::os_error(errno));
      return nullptr;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    return e;
  }
}

velto_base::Result<EntryStat> stat_at(int dirfd, const char* name) {
  struct stat st {};
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return velto_base::fail(velto_base::os_error(errno));
  EntryStat out;
  if (S_ISDIR(st.st_mode))
    out.kind = EntryKind::Dir;
  else if (S_ISREG(st.st_mode))
    out.kind = EntryKind::File;
  else if (S_ISLNK(st.st_mode))
    out.kind = EntryKind::Link;
  out.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  out.modified = velto_time::Instant{static_cast<std::int64_t>(st.st_mtim.tv_sec),
                                     static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
  return out;
}

std::optional<EntryKind> kind_of(int dirfd, const dirent* e) {
  switch (e->d_type) {
    case DT_DIR:
      return EntryKind::Dir;
    case DT_REG:
      return EntryKind::File;
    case DT_LNK:
      return EntryKind::Link;
    case DT_UNKNOWN:
      break;
    default:
      return EntryKind::Other;
  }
  auto st = stat_at(dirfd, e->d_name);
  if (!st) return std::nullopt;
  return st->kind;
}

velto_base::Status remove_tree_at(int parent, const char* name) {
  velto_base::Status first;
  auto keep_first = [&](velto_base::Status s) {
    if (!s && first) first = std::move(s);
  };
  auto dir = DirReader::open_at(parent, name);
  if (!dir) {
    int err = dir.error().code();
    if (err != ENOTDIR && err != ELOOP) return std::unexpected(std::move(dir.error()));
    // Not a folder (or a link to one): the entry itself goes.
    if (::unlinkat(parent, name, 0) != 0) return velto_base::fail(velto_base::os_error(errno));
    return {};
  }
  for (;;) {
    auto e = dir->next();
    if (!e) {
      keep_first(std::unexpected(std::move(e.error())));
      break;
    }
    if (*e == nullptr) break;
    std::optional<EntryKind> kind = kind_of(dir->fd(), *e);
    if (kind == EntryKind::Dir) {
      keep_first(remove_tree_at(dir->fd(), (*e)->d_name));
    } else if (::unlinkat(dir->fd(), (*e)->d_name, 0) != 0) {
      int err = errno;
      // An entry listed as a file that has become a folder since.
      if (err == EISDIR)
        keep_first(remove_tree_at(dir->fd(), (*e)->d_name));
      else if (err != ENOENT)
        keep_first(velto_base::fail(velto_base::os_error(err)));
    }
  }
  if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT)
    keep_first(velto_base::fail(velto_base::os_error(errno)));
  return first;
}

velto_base::Result<std::filesystem::path> canonical(const std::filesystem::path& p) {
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(p.c_str(), nullptr), &::free);
  if (!resolved) return velto_base::fail(velto_base::os_error(errno));
  return std::filesystem::path(resolved.get());
}

std::optional<std::filesystem::path> relative_under(const std::filesystem::path& p,
                                                    const std::filesystem::path& root) {
  auto pi = p.begin();
  for (const auto& part : root) {
    if (part.empty()) continue;  // a trailing separator of the root
    if (pi == p.end() || *pi != part) return std::nullopt;
    ++pi;
  }
  std::filesystem::path rest;
  for (; pi != p.end(); ++pi) {
    if (pi->empty()) continue;
    rest /= *pi;
  }
  if (rest.empty()) return std::nullopt;
  return rest;
}

}  // namespace qz_core::retention::detail
