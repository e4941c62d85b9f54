#include "qz_core/retention/retention.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "qz_core/footage/index_file.hpp"
#include "qz_core/footage/index_lock.hpp"
#include "qz_core/footage/segment.hpp"
#include "retention/common.hpp"
#include "retention/walk.hpp"
#include "velto_base/uuid.hpp"
#include "velto_log/log.hpp"
#include "velto_unicode/unicode.hpp"

namespace qz_core::retention {

namespace fs = std::filesystem;
using detail::DirReader;
using detail::EntryKind;
using detail::is_footage_name;
using detail::kTarget;
using detail::saturating_add;
using velto_base::Error;
using velto_base::Result;
using velto_base::Status;
using velto_time::Instant;

namespace {

fs::path canonical_or_given(const fs::path& root) {
  auto c = detail::canonical(root);
  return c ? *c : root;
}

bool has_parent_ref(const fs::path& p) {
  return std::any_of(p.begin(), p.end(), [](const fs::path& part) { return part == ".."; });
}

// The names below the root that a victim path spells, as given (the scan's own spelling), so the
// deletion walks exactly the entries the scan met. A path spelled through some other route is
// taken by its resolved folder and its own file name: a link as the last name is never resolved.
std::optional<fs::path> own_names_under(const fs::path& p, const fs::path& root, const fs::path& canon_root) {
  if (auto rel = detail::relative_under(p.lexically_normal(), root.lexically_normal())) return rel;
  if (auto rel = detail::relative_under(p.lexically_normal(), canon_root)) return rel;
  auto parent = detail::canonical(p.parent_path());
  if (!parent) return std::nullopt;
  if (*parent == canon_root) return p.filename();
  auto rel = detail::relative_under(*parent, canon_root);
  if (!rel) return std::nullopt;
  return *rel / p.filename();
}

// Deletes the regular file at `rel` below the root folder, walking down without following
// links: a folder swapped for a link stops the walk instead of leading elsewhere, and a link
// in the file's place is kept, never what it points to (another session's footage, maybe).
Result<std::uint64_t> unlink_under(int root_fd, const fs::path& rel) {
  std::vector<DirReader> chain;
  int at = root_fd;
  fs::path name = rel.filename();
  for (const auto& part : rel.parent_path()) {
    auto d = DirReader::open_at(at, part.c_str());
    if (!d) return std::unexpected(std::move(d.error()));
    chain.push_back(std::move(*d));
    at = chain.back().fd();
  }
  std::uint64_t size = 0;
  if (auto st = detail::stat_at(at, name.c_str())) {
    if (st->kind == EntryKind::Link) return velto_base::fail(velto_base::os_error(ELOOP));
    size = st->size;
  }
  if (::unlinkat(at, name.c_str(), 0) != 0) return velto_base::fail(velto_base::os_error(errno));
  return size;
}

Status write_file_synced(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return velto_base::fail(velto_base::os_error(errno));
  Status s = footage::write_all(fd, bytes);
  // The new index replaces the old one by name: it must be on disk before the rename is.
  if (s && ::fdatasync(fd) != 0) s = velto_base::fail(velto_base::os_error(errno));
  if (::close(fd) != 0 && s) s = velto_base::fail(velto_base::os_error(errno));
  return s;
}

bool segment_file_gone(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) return false;
  // Only a name that is certainly not there counts as gone; a file that cannot be examined stays.
  return errno == ENOENT || errno == ENOTDIR;
}

Result<std::string> read_index_text(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return velto_base::fail(velto_base::os_error(errno));
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return velto_base::fail(velto_base::os_error(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!velto_unicode::is_valid_utf8(text)) return velto_base::fail("stream did not contain valid UTF-8");
  return text;
}

// Rewrites one index without blank lines, unreadable lines and lines of files that are gone,
// under the index's lock: the recorder appends under the same lock and reopens the file once
// it has been replaced, so no line appended meanwhile is lost.
void rewrite_index(const fs::path& index) {
  footage::IndexLock lock(index);
  auto text = read_index_text(index);
  if (!text) {
    VLOG_WARN(kTarget, "retention: skipping unreadable index {}: {}", index.string(), text.error().chain());
    return;
  }
  std::string kept;
  kept.reserve(text->size());
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = velto_unicode::trim(line);
    if (line.empty()) continue;
    auto segment = footage::segment_from_index_line(line);
    if (!segment || segment_file_gone(segment->path)) continue;
    kept.append(line);
    kept.push_back('\n');
  }
  fs::path tmp = index;
  tmp.replace_extension("jsonl.tmp");
  if (auto w = write_file_synced(tmp, kept); !w) {
    VLOG_WARN(kTarget, "retention: skipping unwritable index {}: {}", index.string(), w.error().chain());
    return;
  }
  if (::rename(tmp.c_str(), index.c_str()) != 0) {
    VLOG_WARN(kTarget, "retention: could not replace index {}: {}", index.string(),
              velto_base::os_error(errno).chain());
    ::unlink(tmp.c_str());
  }
}

// What the sweep needs to know of a session folder's tree.
struct TreeProbe {
  bool footage_or_pin = false;
  bool unknown = false;                                             // some part could not be listed
  Instant newest_dir{std::numeric_limits<std::int64_t>::min(), 0};  // latest change of a folder in it
};

void probe_tree(DirReader& dir, TreeProbe& probe) {
  struct stat st {};
  if (::fstat(dir.fd(), &st) != 0)
    probe.unknown = true;
  else
    probe.newest_dir = std::max(probe.newest_dir, Instant{static_cast<std::int64_t>(st.st_mtim.tv_sec),
                                                          static_cast<std::uint32_t>(st.st_mtim.tv_nsec)});
  for (;;) {
    auto next = dir.next();
    if (!next) probe.unknown = true;
    if (!next || *next == nullptr) return;
    const dirent* e = *next;
    std::string_view name = e->d_name;
    if (is_footage_name(name) || name == ".pinned") {
      probe.footage_or_pin = true;
      return;
    }
    if (detail::kind_of(dir.fd(), e) == EntryKind::Dir) {
      if (auto sub = DirReader::open_at(dir.fd(), e->d_name)) {
        probe_tree(*sub, probe);
        if (probe.footage_or_pin) return;
      } else {
        probe.unknown = true;
      }
    }
  }
}

// A session folder changed this recently may belong to a recording started after the loop read
// the recorder's sessions, before its first segment file exists; it is left to a later cycle.
constexpr std::chrono::minutes kFreshSession{15};

Status sweep(const fs::path& sessions_root, const RetentionProtection& protection,
             const std::unordered_set<std::string>& emptied) {
  const Instant fresh_since = Instant::now().minus(kFreshSession);
  fs::path canon_root = canonical_or_given(sessions_root);
  auto root = DirReader::open(canon_root);
  if (!root) return std::unexpected(std::move(root.error()).context("read sessions_root"));
  for (;;) {
    auto next = root->next();
    if (!next) return std::unexpected(std::move(next.error()).context("read sessions_root"));
    const dirent* e = *next;
    if (e == nullptr) return {};
    if (detail::kind_of(root->fd(), e) != EntryKind::Dir) continue;
    std::string name = e->d_name;
    // The session being recorded may not have written its first segment yet.
    if (name == protection.active_session || name == protection.live_session) continue;
    TreeProbe probe;
    if (auto dir = DirReader::open_at(root->fd(), e->d_name))
      probe_tree(*dir, probe);
    else
      probe.unknown = true;
    // A tree that could not be looked at whole may hold footage in the part not seen.
    if (probe.footage_or_pin || probe.unknown) continue;
    // A session this cycle emptied was not being recorded (its sources would have kept it live),
    // and a recording never goes back to an old session id: its own deletions may be recent.
    if (!emptied.contains(name) && probe.newest_dir >= fresh_since) continue;
    fs::path folder = sessions_root / name;
    auto canon = detail::canonical(folder);
    if (!canon) {
      VLOG_WARN(kTarget, "retention: refusing to remove unresolvable dir: {} ({})", folder.string(),
                canon.error().chain());
      continue;
    }
    auto rel = detail::relative_under(*canon, canon_root);
    if (!rel || rel->has_parent_path()) {
      VLOG_WARN(kTarget, "retention: refusing to remove dir outside sessions_root: {}", canon->string());
      continue;
    }
    // The entry listed and probed goes, never another session it may have been swapped to point
    // at; remove_tree_at takes a link for the link alone.
    if (*rel != name) continue;
    (void)detail::remove_tree_at(root->fd(), name.c_str());  // what stays is met again next cycle
  }
}

}  // namespace

// ---- public operations ----

Result<PruneOutcome> delete_victims(std::span<const fs::path> paths, const fs::path& sessions_root,
                                    const RetentionProtection& protection) {
  PruneOutcome outcome;
  const fs::path canon_root = canonical_or_given(sessions_root);
  std::unordered_set<std::string> indexes;
  std::unordered_set<std::string> emptied;  // sessions this call deleted from
  auto root = DirReader::open(canon_root);
  for (const fs::path& p : paths) {
    if (has_parent_ref(p)) {
      VLOG_WARN(kTarget, "retention: refusing path with parent-dir (`..`) component: {}", p.string());
      continue;
    }
    auto canon = detail::canonical(p);
    if (!canon) {
      VLOG_WARN(kTarget, "retention: refusing unresolvable path: {} ({})", p.string(), canon.error().chain());
      continue;
    }
    auto rel = detail::relative_under(*canon, canon_root);
    if (!rel) {
      VLOG_WARN(kTarget, "retention: refusing to delete path outside sessions_root: {}", canon->string());
      continue;
    }
    auto own = own_names_under(p, sessions_root, canon_root);
    auto size = !root  ? Result<std::uint64_t>(std::unexpected(root.error()))
                : !own ? Result<std::uint64_t>(velto_base::fail(velto_base::os_error(ENOENT)))
                       : unlink_under(root->fd(), *own);
    if (!size) {
      VLOG_WARN(
          kTarget,
          "retention: could not delete {} ({}); tolerated if this is the currently-open segment, will retry "
          "next cycle",
          canon->string(), size.error().chain());
      continue;
    }
    outcome.segments_pruned += 1;
    outcome.bytes_freed = saturating_add(outcome.bytes_freed, *size);
    indexes.insert((canon->parent_path() / "index.jsonl").native());
    emptied.insert(own->begin()->native());
  }

  for (const std::string& index : indexes)
    rewrite_index(index);

  struct stat st {};
  if (::stat(sessions_root.c_str(), &st) == 0) VELTO_TRY(sweep(sessions_root, protection, emptied));
  return outcome;
}

Result<PruneOutcome> prune(const fs::path& sessions_root, const settings::RetentionPolicy& policy,
                           const RetentionProtection& protection, Instant now) {
  std::vector<RetentionEntry> entries = VELTO_TRY(scan_sessions(sessions_root));
  if (policy.size_cap_bytes) {
    std::uint64_t pinned = 0;
    for (const auto& e : entries)
      if (e.pinned) pinned = saturating_add(pinned, e.size_bytes);
    if (pinned > *policy.size_cap_bytes)
      VLOG_WARN(
          kTarget,
          "retention: pinned footage ({} bytes) exceeds the size cap ({} bytes); pinned footage is never "
          "auto-deleted (D7.2)",
          pinned, *policy.size_cap_bytes);
  }
  std::vector<fs::path> victims = select_victims(entries, policy, protection, now);
  return delete_victims(victims, sessions_root, protection);
}

bool holds_footage_or_pin(const fs::path& folder) {
  auto dir = DirReader::open(folder);
  if (!dir) return false;
  TreeProbe probe;
  probe_tree(*dir, probe);
  return probe.footage_or_pin;
}

namespace {

std::uint64_t size_of_tree(DirReader& dir) {
  std::uint64_t total = 0;
  for (;;) {
    auto next = dir.next();
    if (!next || *next == nullptr) return total;
    auto st = detail::stat_at(dir.fd(), (*next)->d_name);
    if (!st) continue;
    if (st->kind == EntryKind::Dir) {
      if (auto sub = DirReader::open_at(dir.fd(), (*next)->d_name))
        total = saturating_add(total, size_of_tree(*sub));
    } else if (st->kind != EntryKind::Link) {
      total = saturating_add(total, st->size);
    }
  }
}

}  // namespace

std::uint64_t dir_size(const fs::path& folder) {
  auto dir = DirReader::open(folder);
  if (!dir) return 0;
  return size_of_tree(*dir);
}

Status remove_session_dir(const fs::path& sessions_root, std::string_view session_id) {
  // The id comes from the page: only a session's own name may reach the file system.
  if (!velto_base::is_uuid_v4(session_id))
    return velto_base::fail(Error("session id must be a version-4 UUID").context("remove session dir"));
  fs::path folder = sessions_root / session_id;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 && errno == ENOENT) return {};
  auto root = DirReader::open(sessions_root);
  if (!root) return std::unexpected(std::move(root.error()).context("remove session dir"));
  std::string name(session_id);
  if (auto s = detail::remove_tree_at(root->fd(), name.c_str()); !s)
    return std::unexpected(std::move(s.error()).context("remove session dir"));
  return {};
}

}  // namespace qz_core::retention
