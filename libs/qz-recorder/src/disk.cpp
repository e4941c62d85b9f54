#include "qz_recorder/disk.hpp"

#include <fmt/format.h>

#include "velto_log/log.hpp"

namespace qz_recorder::disk {

velto_base::Status ensure_free_space(const std::filesystem::path& path, std::uint64_t minimum) {
  return ensure_free_space(path, minimum, free_bytes);
}

velto_base::Status ensure_free_space(const std::filesystem::path& path, std::uint64_t minimum,
                                     const FreeBytesQuery& query) {
  auto free = query(path);
  if (!free) {
    VLOG_WARN("qz_recorder::disk", "disk: free-space query failed for {} ({:#}); allowing start",
              path.string(), free.error());
    return {};
  }
  if (*free <= minimum) {
    return velto_base::fail(
        fmt::format("not enough free disk space on the recording drive ({} MB free; recording needs more "
                    "than {} MB) — free "
                    "up space and try again",
                    *free >> 20, minimum >> 20));
  }
  return {};
}

}  // namespace qz_recorder::disk
