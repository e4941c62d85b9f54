#pragma once

// One walk of a session folder for the session list: its bytes on disk and the newest of its video
// segment files, from one stat per entry.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "velto_time/time.hpp"

namespace app::commands {

struct SessionTree {
  // Every file below the folder except links, saturating at 2^64 - 1; retention's dir_size count.
  std::uint64_t size_bytes = 0;
  // The newest last write of a regular "*.mp4" file below it; retention's scan rules: links are
  // never followed, and a sub-folder that cannot be opened for another reason than being gone or a
  // link ends the search (what was found before it stays).
  std::optional<velto_time::Instant> newest_video;
  friend bool operator==(const SessionTree&, const SessionTree&) = default;
};

// A folder that cannot be opened, or is a link, gives zero bytes and no time.
SessionTree walk_session_tree(const std::filesystem::path& folder);

}  // namespace app::commands
