#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "velto_base/error.hpp"

namespace velto_isobmff {

// Both files read and write through a buffer of this many bytes unless told otherwise.
inline constexpr std::size_t kFileBufferSize = 8192;

// A file opened for reading behind a read buffer. Errors carry the operating system's text and
// its error number as code; callers add what they were doing.
class InputFile {
 public:
  static velto_base::Result<InputFile> open(const std::filesystem::path& path);

  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  // The file's length from its metadata.
  velto_base::Result<std::uint64_t> length() const;
  std::uint64_t position() const { return pos_; }
  // Moves the read position; seeking past the end is allowed (the next read then gets nothing).
  void seek(std::uint64_t offset);
  // Reads up to out.size() bytes; fewer only at the end of the file.
  velto_base::Result<std::size_t> read(std::span<std::uint8_t> out);
  // Reads exactly out.size() bytes; a short read fails.
  velto_base::Status read_exact(std::span<std::uint8_t> out);
  // Reads ahead `bytes` at a time from now on (at least 1); what is buffered is dropped.
  void set_buffer_size(std::size_t bytes);

 private:
  explicit InputFile(int fd);
  velto_base::Result<std::size_t> read_at_os(std::uint64_t offset, std::span<std::uint8_t> out) const;

  int fd_ = -1;
  std::uint64_t pos_ = 0;        // logical read position
  std::uint64_t buf_start_ = 0;  // file offset of buf_[0]
  std::size_t buf_len_ = 0;
  std::vector<std::uint8_t> buf_;
};

// A file opened for writing (created, or truncated when it exists) behind a write buffer.
class OutputFile {
 public:
  static velto_base::Result<OutputFile> create(const std::filesystem::path& path,
                                               std::size_t buffer_size = kFileBufferSize);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // Pushes what is buffered and closes the file; errors are ignored here (use close()).
  ~OutputFile();

  // Bytes written so far, buffered or not.
  std::uint64_t position() const { return pos_; }
  velto_base::Status write(std::span<const std::uint8_t> bytes);
  // Overwrites bytes already written, without moving the append position.
  velto_base::Status write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  // Hands the buffered bytes to the operating system.
  velto_base::Status flush();
  // Flushes and closes; the file is unusable afterwards.
  velto_base::Status close();
  bool is_open() const { return fd_ >= 0; }

 private:
  OutputFile(int fd, std::size_t buffer_size);
  velto_base::Status write_os(std::uint64_t offset, std::span<const std::uint8_t> bytes);

  int fd_ = -1;
  std::size_t buffer_size_ = kFileBufferSize;
  std::uint64_t pos_ = 0;  // append position
  std::vector<std::uint8_t> buf_;
};

// Makes a folder's entries durable (a file renamed into it, say). Errors: "open {path}" or
// "sync {path}" over the system's.
velto_base::Status sync_folder_to_disk(const std::filesystem::path& path);

// Makes the data of a written (and closed) file durable, so that a file about to be listed in an
// index survives a crash of the machine. Errors: "open {path}" or "sync {path}" over the system's.
velto_base::Status sync_to_disk(const std::filesystem::path& path);

}  // namespace velto_isobmff
