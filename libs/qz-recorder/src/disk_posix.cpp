#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

#include "qz_recorder/disk.hpp"

namespace qz_recorder::disk {

velto_base::Result<std::uint64_t> free_bytes(const std::filesystem::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) {
    const int err = errno;
    return velto_base::fail(velto_base::os_error(err).context("statvfs"));
  }
  // f_bavail, not f_bfree: the blocks reserved for root are not ours to fill.
  const unsigned __int128 bytes = static_cast<unsigned __int128>(st.f_bavail) * st.f_frsize;
  return bytes > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(bytes);
}

}  // namespace qz_recorder::disk
