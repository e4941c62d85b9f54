#include "read_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

namespace qz_core::detail {

velto_base::Result<std::string> read_file_bytes(const std::filesystem::path& path) {
  errno = 0;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return std::unexpected(velto_base::os_error(errno != 0 ? errno : EIO));
  // Sized once from the file's length: growing a multi-megabyte string by doubling costs more
  // than the parse. The loop still takes whatever was appended since.
  std::string bytes;
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (!ec) bytes.resize(static_cast<std::size_t>(size) + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == bytes.size()) bytes.resize(std::max<std::size_t>(bytes.size() * 2, 64 * 1024));
    std::size_t wanted = bytes.size() - used;
    std::size_t n = std::fread(bytes.data() + used, 1, wanted, file.get());
    used += n;
    if (n < wanted) {
      if (std::ferror(file.get())) return std::unexpected(velto_base::os_error(errno != 0 ? errno : EIO));
      break;
    }
  }
  bytes.resize(used);
  return bytes;
}

}  // namespace qz_core::detail
