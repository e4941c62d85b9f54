#include "qz_core/retention/retention.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "retention/common.hpp"
#include "retention/walk.hpp"
#include "velto_log/log.hpp"
#include "velto_unicode/unicode.hpp"

namespace qz_core::retention {

namespace fs = std::filesystem;
using detail::DirReader;
using detail::EntryKind;
using detail::is_footage_name;
using detail::kTarget;
using velto_base::Result;
using velto_base::Status;

namespace {

Status collect_at(DirReader& dir, const fs::path& folder, const std::string& session, bool pinned,
                  std::vector<RetentionEntry>& out) {
  for (;;) {
    auto next = dir.next();
    if (!next) {
      // The listing broke off; what it gave so far is kept.
      VLOG_WARN(kTarget, "retention: skipping unreadable entry under {}: {}", folder.string(),
                next.error().chain());
      return {};
    }
    const dirent* e = *next;
    if (e == nullptr) return {};
    std::string_view name = e->d_name;
    // Only an .mp4 file needs its size and time; a folder needs only opening.
    if (e->d_type == DT_LNK || (e->d_type == DT_REG && !is_footage_name(name))) continue;
    EntryKind kind = EntryKind::Dir;
    detail::EntryStat st;
    if (e->d_type != DT_DIR) {
      auto s = detail::stat_at(dir.fd(), e->d_name);
      if (!s) {
        if (s.error().code() != ENOENT)  // gone since the listing: nothing to report
          VLOG_WARN(kTarget, "retention: skipping unreadable entry under {}: {}", folder.string(),
                    s.error().chain());
        continue;
      }
      st = *s;
      kind = st.kind;
    }
    if (kind == EntryKind::Dir) {
      auto sub = DirReader::open_at(dir.fd(), e->d_name);
      if (!sub) {
        int err = sub.error().code();
        if (err == ENOENT || err == ELOOP || err == ENOTDIR) continue;  // gone, or swapped for a link
        return std::unexpected(
            std::move(sub.error()).context(fmt::format("read dir {}", (folder / name).string())));
      }
      VELTO_TRY(collect_at(*sub, folder / name, session, pinned, out));
    } else if (kind == EntryKind::File && is_footage_name(name)) {
      out.push_back(RetentionEntry{folder / name, session, st.size, st.modified, pinned});
    }
  }
}

}  // namespace

Result<std::vector<RetentionEntry>> scan_sessions(const fs::path& sessions_root) {
  std::vector<RetentionEntry> out;
  struct stat st {};
  if (::stat(sessions_root.c_str(), &st) != 0) return out;
  auto root = DirReader::open(sessions_root);
  if (!root) return std::unexpected(std::move(root.error()).context("read sessions_root"));
  for (;;) {
    auto next = root->next();
    if (!next) {
      VLOG_WARN(kTarget, "retention: skipping unreadable session entry: {}", next.error().chain());
      break;
    }
    const dirent* e = *next;
    if (e == nullptr) break;
    std::optional<EntryKind> kind;
    if (e->d_type != DT_UNKNOWN) {
      kind = detail::kind_of(root->fd(), e);
    } else if (auto s = detail::stat_at(root->fd(), e->d_name)) {
      kind = s->kind;
    } else {
      if (s.error().code() != ENOENT)
        VLOG_WARN(kTarget, "retention: skipping unreadable session entry: {}", s.error().chain());
      continue;
    }
    if (kind != EntryKind::Dir) continue;
    std::string_view name = e->d_name;
    fs::path folder = sessions_root / name;
    std::string session = velto_unicode::is_valid_utf8(name) ? std::string(name) : std::string();
    auto dir = DirReader::open_at(root->fd(), e->d_name);
    if (!dir) {
      int err = dir.error().code();
      if (err == ENOENT || err == ELOOP || err == ENOTDIR) continue;
      VLOG_WARN(kTarget, "retention: skipping unreadable session subtree {}: {}", folder.string(),
                dir.error().context(fmt::format("read dir {}", folder.string())).chain());
      continue;
    }
    bool pinned = detail::stat_at(dir->fd(), ".pinned").has_value();
    if (auto s = collect_at(*dir, folder, session, pinned, out); !s)
      VLOG_WARN(kTarget, "retention: skipping unreadable session subtree {}: {}", folder.string(),
                s.error().chain());
  }
  return out;
}

Status collect_segments(const fs::path& folder, const std::string& session, bool pinned,
                        std::vector<RetentionEntry>& out) {
  auto dir = DirReader::open(folder);
  if (!dir)
    return std::unexpected(std::move(dir.error()).context(fmt::format("read dir {}", folder.string())));
  return collect_at(*dir, folder, session, pinned, out);
}

}  // namespace qz_core::retention
