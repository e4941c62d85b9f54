#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/core_handle.hpp"
#include "velto_base/error.hpp"

// Deleting trades with their clip files: the journal rows first, then the files, never anything
// outside the clips folder.
namespace app::core {

struct DeleteClipsResult {
  std::uint64_t deleted = 0;
  std::uint64_t failed = 0;
  friend bool operator==(const DeleteClipsResult&, const DeleteClipsResult&) = default;
};

// The trade id must be one bare path component. Its journal rows go in one transaction; then each
// stored clip path that resolves under the clips folder is removed, with the folders it leaves
// empty (never the clips folder itself). File problems are logged, not returned.
velto_base::Status delete_clip(const CoreHandle& handle, std::string_view trade_id);

// delete_clip for each id in order; failures are logged and counted.
DeleteClipsResult delete_clips(const CoreHandle& handle, std::span<const std::string> trade_ids);

}  // namespace app::core
