#pragma once

#include <filesystem>
#include <string>

namespace qz_core::paths {

// The per-user base folder: LOCALAPPDATA when set to non-empty valid Unicode, else XDG_DATA_HOME,
// else $HOME/.local/share, else "." (with a warning on every such call). Read afresh each call;
// nothing is created.
std::filesystem::path local_app_data();
// local_app_data() / "Velto".
std::filesystem::path app_data_dir();
// local_app_data() / "Velto" / "logs".
std::filesystem::path logs_dir();

}  // namespace qz_core::paths
