#include "core/delete_clips.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "velto_log/log.hpp"

namespace app::core {
namespace {

namespace fs = std::filesystem;
constexpr const char* kLogTarget = "app_lib::core";

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

// Absolute here or on Windows: a leading "/", a drive with a root ("C:\", "C:/") or a share ("\\host").
bool is_absolute_id(std::string_view id) {
  if (!id.empty() && id.front() == '/') return true;
  if (id.size() >= 3 && std::isalpha(static_cast<unsigned char>(id[0])) && id[1] == ':' &&
      is_separator(id[2]))
    return true;
  return id.size() >= 2 && is_separator(id[0]) && is_separator(id[1]);
}

bool has_parent_component(const fs::path& path) {
  return std::any_of(path.begin(), path.end(), [](const fs::path& part) { return part == ".."; });
}

// Component-wise: `path` is `root` or lies beneath it.
bool lies_under(const fs::path& path, const fs::path& root) {
  auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  // A trailing empty component of the root ("/clips/") matches anything.
  return r == root.end() || (std::next(r) == root.end() && r->empty());
}

// Removes the emptied folders from `folder` upwards, stopping short of the root.
void prune_empty_folders(fs::path folder, const fs::path& root) {
  while (lies_under(folder, root) && folder != root) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec || it != fs::directory_iterator()) return;
    if (!fs::remove(folder, ec) || ec) return;
    folder = folder.parent_path();
  }
}

}  // namespace

velto_base::Status delete_clip(const CoreHandle& handle, std::string_view trade_id) {
  if (is_absolute_id(trade_id))
    return velto_base::fail(fmt::format("delete_clip: trade_id must not be an absolute path: {}", trade_id));
  if (std::any_of(trade_id.begin(), trade_id.end(), is_separator))
    return velto_base::fail(
        fmt::format("delete_clip: trade_id must not contain path separators: {}", trade_id));
  if (trade_id == "..")
    return velto_base::fail(
        fmt::format("delete_clip: trade_id must not contain '..' components: {}", trade_id));
  if (!handle.store) return velto_base::fail("delete_clip: the journal is not open");

  auto paths = qz_core::store::clip_paths(*handle.store, trade_id);
  if (!paths) return velto_base::fail(std::move(paths.error()));
  if (auto deleted = qz_core::store::delete_trade(*handle.store, trade_id); !deleted)
    return velto_base::fail(std::move(deleted.error()));

  std::error_code ec;
  fs::path root = fs::canonical(handle.clips_dir, ec);
  if (ec) root = handle.clips_dir;

  for (const auto& stored : *paths) {
    const fs::path path(stored);
    if (has_parent_component(path)) {
      VLOG_WARN(kLogTarget, "delete_clip: refusing clip path with '..' component: {}", stored);
      continue;
    }
    const auto canonical = fs::canonical(path, ec);
    if (ec) continue;
    if (!lies_under(canonical, root)) {
      VLOG_WARN(kLogTarget, "delete_clip: refusing to delete clip outside clips_dir: {}", canonical.string());
      continue;
    }
    if (!fs::remove(canonical, ec) || ec) {
      const auto reason = ec ? ec.message() : std::string("no such file");
      VLOG_WARN(kLogTarget, "delete_clip: could not remove {} (non-fatal): {}", canonical.string(), reason);
      continue;
    }
    prune_empty_folders(canonical.parent_path(), root);
  }
  return {};
}

DeleteClipsResult delete_clips(const CoreHandle& handle, std::span<const std::string> trade_ids) {
  DeleteClipsResult result;
  for (const auto& id : trade_ids) {
    if (auto done = delete_clip(handle, id); done) {
      ++result.deleted;
    } else {
      VLOG_WARN(kLogTarget, "delete_clips: failed to delete {} (continuing): {:#}", id, done.error());
      ++result.failed;
    }
  }
  return result;
}

}  // namespace app::core
