#pragma once

#include <filesystem>
#include <mutex>

namespace qz_recorder::pipeline {

// The process-wide lock of one index path, shared by every append and by index rewrites.
std::unique_lock<std::mutex> lock_index_path(const std::filesystem::path& index_path);

}  // namespace qz_recorder::pipeline
