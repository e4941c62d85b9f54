#pragma once

// The build's own facts: its version, the source revision stamped into it and whether the tree
// was dirty. They are constants of the build; telemetry events carry them as their commit text.

#include <string>
#include <string_view>

namespace qz_telemetry::build_info {

struct BuildInfo {
  std::string version;
  std::string commit;  // trimmed; "unknown" when the stamp is missing or blank
  bool dirty = true;   // false only for a dirty marker that trims to exactly "0"
  friend bool operator==(const BuildInfo&, const BuildInfo&) = default;
};

// From the stamps as the build gives them.
BuildInfo from_stamps(std::string_view version, std::string_view commit, std::string_view dirty);
// This build's (build settings VELTO_BUILD_COMMIT and VELTO_BUILD_DIRTY, the project version).
BuildInfo current();

// {"version":…,"commit":…,"dirty":…}
std::string to_json(const BuildInfo& info);

// The commit text of telemetry events: the commit, then "-dirty" for a dirty build.
std::string version_string(const BuildInfo& info);
std::string version_string();

}  // namespace qz_telemetry::build_info
