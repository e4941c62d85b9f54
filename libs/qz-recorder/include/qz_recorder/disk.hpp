#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "velto_base/error.hpp"

// Free space on the drive that holds the raw-footage root.
namespace qz_recorder::disk {

// The default minimum free space for recording: 200 MiB.
inline constexpr std::uint64_t kDefaultMinFreeBytes = 209'715'200;

// Bytes available to the calling user on the volume that holds `path` (quotas honoured). Fails
// with the context "statvfs" over the system error, e.g. for a path that does not exist.
velto_base::Result<std::uint64_t> free_bytes(const std::filesystem::path& path);

using FreeBytesQuery = std::function<velto_base::Result<std::uint64_t>(const std::filesystem::path&)>;

// The check before a source starts: refuses when the free bytes are at most `minimum`. A query
// that fails is logged as a warning and never blocks recording.
velto_base::Status ensure_free_space(const std::filesystem::path& path, std::uint64_t minimum);
velto_base::Status ensure_free_space(const std::filesystem::path& path, std::uint64_t minimum,
                                     const FreeBytesQuery& query);

}  // namespace qz_recorder::disk
