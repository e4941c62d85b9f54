#include "app/crash_monitor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "qz_report/crash/crash.hpp"
#include "velto_base/uuid.hpp"

namespace app {
namespace fs = std::filesystem;

std::string crash_server_name() {
  return "velto-crash-" + velto_base::uuid_v4();
}

DumpFile::DumpFile(DumpFile&& other) noexcept
    : fd(std::exchange(other.fd, -1)), path(std::move(other.path)) {}

DumpFile::~DumpFile() {
  if (fd >= 0) ::close(fd);
}

std::string dump_file_name(std::string_view ts) {
  std::string name = qz_report::crash::file_name_for(ts);
  name.replace(name.size() - std::string_view(".json").size(), std::string::npos, ".dmp");
  return name;
}

velto_base::Result<DumpFile> create_dump_file_in(const fs::path& dir, std::string_view ts) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return velto_base::fail(std::string("create ") + dir.string() + ": " + ec.message());
  fs::path path = dir / dump_file_name(ts);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return velto_base::fail("create " + path.string() + ": " + velto_base::errno_text(errno));
  return DumpFile(fd, std::move(path));
}

velto_base::Result<DumpFile> create_dump_file() {
  return create_dump_file_in(qz_report::crash::crashes_dir(), qz_report::crash::now_ts());
}

bool record_native_fault(const velto_base::Status& dumped, velto_base::Result<DumpFile> file) {
  if (file) {
    const int fd = std::exchange(file->fd, -1);
    const bool closed = ::close(fd) == 0;
    // A file without a whole dump in it would be offered as a minidump.
    if (!dumped || !closed) {
      std::error_code ec;
      fs::remove(file->path, ec);
    }
  }
  (void)qz_report::crash::write_crash_meta(qz_report::crash::native_record());
  return true;
}

}  // namespace app
