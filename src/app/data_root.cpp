#include "app/data_root.hpp"

#include <string>
#include <system_error>

#include "qz_core/paths.hpp"
#include "qz_core/store/store.hpp"
#include "velto_log/log.hpp"

namespace app {
namespace fs = std::filesystem;
using velto_log::field;

namespace {
constexpr const char* kTarget = "app::data_root";

bool metadata_readable(const fs::path& p) {
  std::error_code ec;
  (void)fs::symlink_status(p, ec);
  return !ec;
}

fs::path finish(const fs::path& root) {
  std::error_code ec;
  fs::create_directories(root, ec);
  return root;
}
}  // namespace

void roll_back_migration(const MovedList& moved) {
  for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
    std::error_code ec;
    fs::rename(it->second, it->first, ec);
    if (ec) {
      VLOG_FIELDS(velto_log::Level::Error, kTarget,
                  VLOG_FIELD_LIST(field("error", ec.message()), field("from", it->second.string()),
                                  field("to", it->first.string())),
                  "could not roll back a migrated entry; the data root is now SPLIT between the legacy and "
                  "renamed folders and needs manual repair");
    }
  }
}

fs::path resolve_data_root(const fs::path& base) {
  const fs::path legacy = base / kLegacyRootName;
  const fs::path root = base / kRootName;

  std::error_code ec;
  if (!fs::is_directory(legacy, ec)) return finish(root);

  if (fs::is_regular_file(root / "app.db", ec)) {
    VLOG_FIELDS(velto_log::Level::Warn, kTarget,
                VLOG_FIELD_LIST(field("old", legacy.string()), field("new", root.string())),
                "the renamed data root already holds a library; leaving the legacy folder untouched rather "
                "than merging two databases");
    return finish(root);
  }

  fs::create_directories(root, ec);
  if (ec) {
    VLOG_FIELDS(velto_log::Level::Warn, kTarget,
                VLOG_FIELD_LIST(field("error", ec.message()), field("new", root.string())),
                "could not create the renamed data root; continuing on the legacy path");
    return finish(legacy);
  }

  MovedList moved;
  for (const char* name : kMigratedEntries) {
    const fs::path source = legacy / name;
    const fs::path destination = root / name;
    if (!metadata_readable(source) || metadata_readable(destination)) continue;
    fs::rename(source, destination, ec);
    if (ec) {
      VLOG_FIELDS(
          velto_log::Level::Warn, kTarget,
          VLOG_FIELD_LIST(field("error", ec.message()), field("entry", name), field("old", legacy.string())),
          "could not migrate a data-root entry; rolling back and continuing on the legacy path (the "
          "library is intact, only the folder name is stale)");
      roll_back_migration(moved);
      return finish(legacy);
    }
    moved.emplace_back(source, destination);
  }

  const fs::path database = root / "app.db";
  bool moved_database = false;
  for (const auto& [from, to] : moved) {
    if (to == database) moved_database = true;
  }
  if (moved_database) {
    auto rows = qz_core::store::rebase_clip_paths(database, legacy, root);
    if (!rows) {
      VLOG_FIELDS(velto_log::Level::Warn, kTarget, VLOG_FIELD_LIST(field("error", rows.error().chain())),
                  "could not rebase clip paths after moving the data root; rolling back so the library keeps "
                  "resolving on the legacy path");
      roll_back_migration(moved);
      return finish(legacy);
    }
    VLOG_FIELDS(
        velto_log::Level::Info, kTarget,
        VLOG_FIELD_LIST(field("rows", *rows), field("old", legacy.string()), field("new", root.string())),
        "migrated the data root to the renamed folder and rebased clip paths");
    return finish(root);
  }
  VLOG_FIELDS(velto_log::Level::Info, kTarget,
              VLOG_FIELD_LIST(field("moved", moved.size()), field("new", root.string())),
              "migrated the data root to the renamed folder (no database to rebase)");
  return finish(root);
}

fs::path resolve_data_root() {
  return resolve_data_root(qz_core::paths::local_app_data());
}

}  // namespace app
