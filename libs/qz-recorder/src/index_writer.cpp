#include "qz_recorder/index_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "pipeline/log_target.hpp"
#include "qz_core/footage/index_file.hpp"
#include "qz_core/footage/index_lock.hpp"
#include "qz_core/footage/segment.hpp"
#include "velto_log/log.hpp"

namespace qz_recorder::pipeline {
namespace {

velto_base::Error system_error(int err, std::string context) {
  return velto_base::os_error(err).context(std::move(context));
}

velto_base::Result<FileHandle> open_for_append(const std::filesystem::path& path) {
  const auto parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) {
      return velto_base::fail(velto_base::os_error(ec).context(fmt::format("mkdir {}", parent.string())));
    }
  }
  // Read as well: an append looks at the last byte after a failed one (footage::append_line).
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return velto_base::fail(system_error(errno, fmt::format("open {}", path.string())));
  return FileHandle(fd);
}

// True when the path no longer names the file the descriptor holds.
bool replaced(int fd, const std::filesystem::path& path) {
  struct stat open_file {
  }, at_path{};
  if (::fstat(fd, &open_file) != 0) return false;
  if (::stat(path.c_str(), &at_path) != 0) return true;
  return open_file.st_dev != at_path.st_dev || open_file.st_ino != at_path.st_ino;
}

}  // namespace

velto_base::Result<IndexWriter> open_index_writer(const std::filesystem::path& index_path) {
  auto file = open_for_append(index_path);
  if (!file) return std::unexpected(std::move(file.error()));
  return IndexWriter(index_path, std::move(*file));
}

velto_base::Status append_index_line(IndexWriter& writer, const qz_core::footage::Segment& segment) {
  auto line = qz_core::footage::index_line(segment);
  if (!line) return std::unexpected(std::move(line.error()));

  qz_core::footage::IndexLock lock(writer.path_);
  if (!writer.file_.is_open() || replaced(writer.file_.fd(), writer.path_)) {
    auto reopened = open_for_append(writer.path_);
    if (!reopened) return std::unexpected(std::move(reopened.error()));
    writer.file_ = std::move(*reopened);
    VLOG_INFO(kLogTarget, "qz-recorder: index {} was replaced; appending to the new file",
              writer.path_.string());
  }
  const int fd = writer.file_.fd();
  if (auto w = qz_core::footage::append_line(fd, *line); !w)
    return std::unexpected(std::move(w.error()).context(fmt::format("write {}", writer.path_.string())));
  while (::fdatasync(fd) != 0) {
    if (errno == EINTR) continue;
    return velto_base::fail(system_error(errno, fmt::format("sync {}", writer.path_.string())));
  }
  return {};
}

}  // namespace qz_recorder::pipeline
