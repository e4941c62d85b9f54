#pragma once

// Folder walking for retention: every step below a folder descriptor is taken relative to it,
// with links never followed, so a name swapped for a link while a cycle runs cannot lead the
// walk (or a deletion) anywhere else.

#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "velto_base/error.hpp"
#include "velto_time/time.hpp"

namespace qz_core::retention::detail {

// An open folder being listed; closes its descriptor when dropped.
class DirReader {
 public:
  // The folder at `path`, following links on the way (the caller names it).
  static velto_base::Result<DirReader> open(const std::filesystem::path& path);
  // The folder `name` inside `parent`; a link there is refused (ELOOP or ENOTDIR).
  static velto_base::Result<DirReader> open_at(int parent, const char* name);

  DirReader(DirReader&& o) noexcept : dir_(std::exchange(o.dir_, nullptr)) {}
  DirReader& operator=(DirReader&&) = delete;
  DirReader(const DirReader&) = delete;
  ~DirReader();

  int fd() const;
  // The next entry other than "." and ".."; nullptr at the end; an error when listing failed.
  velto_base::Result<const dirent*> next();

 private:
  explicit DirReader(DIR* d) : dir_(d) {}
  DIR* dir_;
};

enum class EntryKind { Dir, File, Link, Other };

struct EntryStat {
  EntryKind kind = EntryKind::Other;
  std::uint64_t size = 0;
  velto_time::Instant modified;
};

// One fstatat of `name` inside `dirfd`, not following a link.
velto_base::Result<EntryStat> stat_at(int dirfd, const char* name);

// The entry's kind from the listing when it tells one, else from stat_at; none when the entry
// cannot be examined.
std::optional<EntryKind> kind_of(int dirfd, const dirent* e);

// Removes `name` inside `parent`: a folder with everything in it, anything else (a link
// included, never what it points to) by unlinking it. The first failure is returned; the
// removal goes on past it.
velto_base::Status remove_tree_at(int parent, const char* name);

// realpath: absolute, links resolved, "." and ".." gone; the path must exist.
velto_base::Result<std::filesystem::path> canonical(const std::filesystem::path& p);

// The components of `p` below `root` (both canonical); none when `p` is not strictly below it.
std::optional<std::filesystem::path> relative_under(const std::filesystem::path& p,
                                                    const std::filesystem::path& root);

inline bool ends_with_ext(std::string_view name, std::string_view ext) {
  return name.size() > ext.size() && name.ends_with(ext);
}

}  // namespace qz_core::retention::detail
