#include "qz_recorder/footage_layout.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "velto_unicode/unicode.hpp"

namespace qz_recorder::pipeline {

SessionLayout session_layout(std::filesystem::path root, std::string session_id) {
  return SessionLayout{std::move(root), std::move(session_id)};
}

std::string source_folder_name(std::string_view source_id) {
  std::string out;
  out.reserve(source_id.size());
  auto keep = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  };
  std::size_t pos = 0;
  while (pos < source_id.size()) {
    const unsigned char c = static_cast<unsigned char>(source_id[pos]);
    if (c < 0x80) {
      out += keep(c) ? static_cast<char>(c) : '-';
      ++pos;
      continue;
    }
    // One '-' per character: a valid sequence as a whole, each byte of an invalid one alone.
    out += '-';
    if (auto cp = velto_unicode::decode_at(source_id, pos)) {
      pos += cp->length;
    } else {
      ++pos;
    }
  }
  return out;
}

std::filesystem::path source_dir(const SessionLayout& layout, std::string_view source_id) {
  return layout.root / "sessions" / layout.session_id / source_folder_name(source_id);
}

std::filesystem::path index_path(const SessionLayout& layout, std::string_view source_id) {
  return source_dir(layout, source_id) / "index.jsonl";
}

std::string segment_file_name(std::uint64_t seq, std::string_view extension) {
  return fmt::format("seg_{:06}{}", seq, extension);
}

std::filesystem::path segment_path(const SessionLayout& layout, std::string_view source_id,
                                   std::uint64_t seq) {
  return source_dir(layout, source_id) / segment_file_name(seq, ".mp4");
}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileHandle::~FileHandle() {
  close();
}

void FileHandle::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

velto_base::Result<FileHandle> create_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int err = errno;
    return velto_base::fail(velto_base::os_error(err).context(fmt::format("create {}", path.string())));
  }
  return FileHandle(fd);
}

}  // namespace qz_recorder::pipeline
