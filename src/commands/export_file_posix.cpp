#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "commands/export_file.hpp"

namespace app::commands {

namespace {

std::string system_text(int err) {
  return std::error_code(err, std::generic_category()).message();
}

class PosixExportFile final : public ExportFile {
 public:
  explicit PosixExportFile(int fd) : fd_(fd) {}
  ~PosixExportFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  velto_base::Status write(std::string_view bytes) override {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return velto_base::fail(system_text(errno));
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  velto_base::Status close() override {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return velto_base::fail(system_text(errno));
    return {};
  }

 private:
  int fd_;
};

}  // namespace

velto_base::Result<std::unique_ptr<ExportFile>> open_export_file(const std::filesystem::path& path) {
  // Non-blocking so that a FIFO planted there cannot hold the command; it is refused below.
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) return velto_base::fail(system_text(errno));
  auto file = std::make_unique<PosixExportFile>(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return velto_base::fail(system_text(errno));
  if (!S_ISREG(st.st_mode)) return velto_base::fail(system_text(EINVAL));
  return std::unique_ptr<ExportFile>(std::move(file));
}

}  // namespace app::commands
