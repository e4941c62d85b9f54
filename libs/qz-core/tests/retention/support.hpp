#pragma once

// Generated footage trees for the retention tests: sparse segment files of any size (ftruncate)
// with chosen last-write times (utimensat).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "qz_core/settings/settings.hpp"
#include "velto_base/error.hpp"
#include "velto_testing/temp_dir.hpp"
#include "velto_time/time.hpp"

namespace retention_test {

namespace fs = std::filesystem;
using velto_time::Instant;

// Where retention logs.
inline constexpr const char* kTarget = "qz_core::retention";

inline constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// 2026-03-15T12:00:00Z, the "now" of most cases.
inline const Instant kNow{velto_time::civil_to_unix(2026, 3, 15, 12, 0, 0), 0};

inline Instant before_now(std::chrono::nanoseconds d) {
  return kNow.minus(d);
}

inline void set_mtime(const fs::path& p, Instant t, bool no_follow = false) {
  timespec times[2];
  times[0].tv_sec = static_cast<time_t>(t.secs);
  times[0].tv_nsec = static_cast<long>(t.nanos);
  times[1] = times[0];
  if (::utimensat(AT_FDCWD, p.c_str(), times, no_follow ? AT_SYMLINK_NOFOLLOW : 0) != 0)
    throw std::runtime_error("utimensat " + p.string() + ": " + velto_base::errno_text(errno));
}

// A sparse file of `size` bytes last written at `mtime`, its folders made as needed.
inline void make_file(const fs::path& p, std::uint64_t size, Instant mtime) {
  fs::create_directories(p.parent_path());
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("open " + p.string() + ": " + velto_base::errno_text(errno));
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    ::close(fd);
    throw std::runtime_error("ftruncate " + p.string() + ": " + velto_base::errno_text(errno));
  }
  ::close(fd);
  set_mtime(p, mtime);
}

// A version-4 UUID made from a number, so that session names sort by it.
inline std::string session_id(int n) {
  return fmt::format("00000000-0000-4000-8000-{:012d}", n);
}

inline std::string seg_name(std::uint64_t seq, std::string_view ext = ".mp4") {
  return fmt::format("seg_{:06d}{}", seq, ext);
}

// Appends the index line of one segment, as the recorder does when it finishes one.
inline void append_index_line(const fs::path& index, std::uint64_t seq, const fs::path& segment) {
  int fd = ::open(index.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("open " + index.string() + ": " + velto_base::errno_text(errno));
  std::string line = fmt::format(
      R"({{"seq":{},"path":"{}","start_ts":"2026-03-15T10:00:00Z","end_ts":"2026-03-15T10:00:04Z"}})"
      "\n",
      seq, segment.string());
  ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
  if (n != static_cast<ssize_t>(line.size())) throw std::runtime_error("write " + index.string());
}

// Makes every folder of the tree look untouched since `t`, as a session left long ago does.
inline void age_folders(const fs::path& folder, Instant t) {
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it)
    if (it->is_directory() && !it->is_symlink()) set_mtime(it->path(), t);
  set_mtime(folder, t);
}

// The files below a folder, as paths relative to it (links included, not followed).
inline std::set<std::string> files_under(const fs::path& folder) {
  std::set<std::string> out;
  if (!fs::exists(fs::symlink_status(folder))) return out;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it)
    if (std::error_code ec; !it->is_directory(ec) || it->is_symlink())
      out.insert(fs::relative(it->path(), folder).string());
  return out;
}

inline qz_core::settings::RetentionPolicy age_only(std::chrono::seconds max_age) {
  return qz_core::settings::RetentionPolicy{max_age, std::nullopt};
}
inline qz_core::settings::RetentionPolicy cap_only(std::uint64_t cap) {
  return qz_core::settings::RetentionPolicy{std::nullopt, cap};
}

// A footage tree under <tmp>/sessions.
struct Tree {
  velto_testing::TempDir tmp;
  fs::path root = tmp / "sessions";

  fs::path file(int session, std::string_view source, const std::string& name) const {
    return root / session_id(session) / source / name;
  }
  fs::path seg(int session, std::uint64_t seq, Instant mtime, std::uint64_t size = 1000,
               std::string_view ext = ".mp4", std::string_view source = "monitor-1") const {
    fs::path p = file(session, source, seg_name(seq, ext));
    make_file(p, size, mtime);
    return p;
  }
  std::set<std::string> files() const { return files_under(root); }
  std::string rel(const fs::path& p) const { return fs::relative(p, root).string(); }
};

}  // namespace retention_test
