#pragma once

#include <filesystem>
#include <utility>
#include <vector>

namespace app {

// Older installations kept the data root in "Brindlex"; the current folder is "Velto".
inline constexpr const char* kLegacyRootName = "Brindlex";
inline constexpr const char* kRootName = "Velto";

// The entries a migration moves, in the order they are moved.
inline constexpr const char* kMigratedEntries[] = {"clips",  "sessions",   "sidecars",  "sidecar.json",
                                                   "app.db", "app.db-wal", "app.db-shm"};

// (source in the legacy root, destination in the new root), in the order moved.
using MovedList = std::vector<std::pair<std::filesystem::path, std::filesystem::path>>;

// The data root below `base`: the new root, unless an older installation's library stands in the
// legacy root and cannot be moved over (then the legacy root). Moves the legacy entries once and
// rebases the journal's clip paths; never fails. The chosen folder is created (best effort).
std::filesystem::path resolve_data_root(const std::filesystem::path& base);
// The same below paths::local_app_data().
std::filesystem::path resolve_data_root();

// Moves every pair back, last first; a pair that cannot be moved back is logged and passed.
void roll_back_migration(const MovedList& moved);

}  // namespace app
