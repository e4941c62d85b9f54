#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "velto_base/error.hpp"

// The footage tree: <root>/sessions/<session id>/<source folder>/ holding the segment files,
// index.jsonl and source.json.
namespace qz_recorder::pipeline {

struct SessionLayout {
  std::filesystem::path root;  // the raw-footage root
  std::string session_id;
};

SessionLayout session_layout(std::filesystem::path root, std::string session_id);

// The source id with every character other than an ASCII letter, an ASCII digit, '_' or '-'
// replaced by one '-' (a multi-byte character included): window:1312 gives window-1312.
std::string source_folder_name(std::string_view source_id);

std::filesystem::path source_dir(const SessionLayout& layout, std::string_view source_id);
std::filesystem::path index_path(const SessionLayout& layout, std::string_view source_id);
// "seg_" + seq zero-padded to at least six digits + ".mp4".
std::filesystem::path segment_path(const SessionLayout& layout, std::string_view source_id,
                                   std::uint64_t seq);
// The segment file name for `seq` with the given extension (".mp4", ".m4a").
std::string segment_file_name(std::uint64_t seq, std::string_view extension);

// An open file descriptor, closed when dropped.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  ~FileHandle();

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  void close();

 private:
  int fd_ = -1;
};

// Creates the file, or truncates an existing one, for writing. Others may read, rename or delete
// it while it is open. Fails with "create {}" over the system error.
velto_base::Result<FileHandle> create_file(const std::filesystem::path& path);

}  // namespace qz_recorder::pipeline
