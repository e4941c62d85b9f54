#include "qz_recorder/index_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "qz_core/index_lock.hpp"
#include "velto_json/writer.hpp"
#include "velto_log/log.hpp"
#include "velto_time/time.hpp"
#include "velto_unicode/unicode.hpp"

namespace qz_recorder::pipeline {
namespace {

constexpr const char* kLogTarget = "qz_recorder::pipeline";

velto_base::Error system_error(int err, std::string context) {
  return velto_base::Error(std::strerror(err), err).context(std::move(context));
}

// Writes all of `bytes`, retrying interrupted and partial writes.
velto_base::Status write_all(int fd, std::string_view bytes, const std::filesystem::path& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return velto_base::fail(system_error(errno, fmt::format("write {}", path.string())));
    }
    if (n == 0) return velto_base::fail("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

velto_base::Result<FileHandle> open_for_append(const std::filesystem::path& path) {
  const auto parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) {
      return velto_base::fail(
          velto_base::Error(ec.message(), ec.value()).context(fmt::format("mkdir {}", parent.string())));
    }
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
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

std::string index_timestamp(const velto_time::Instant& t) {
  std::string text = velto_time::to_rfc3339(t);
  constexpr std::string_view kUtcOffset = "+00:00";
  if (text.ends_with(kUtcOffset)) text.replace(text.size() - kUtcOffset.size(), kUtcOffset.size(), "Z");
  return text;
}

velto_base::Result<std::string> index_line(const qz_core::Segment& segment) {
  const std::string& path = segment.path.native();
  if (!velto_unicode::is_valid_utf8(path)) {
    return velto_base::fail(
        velto_base::Error("path contains invalid UTF-8 characters").context("serialize segment"));
  }
  std::string out;
  out.reserve(128);
  velto_json::Writer w(out);
  w.begin_object()
      .key("seq")
      .unsigned_integer(segment.seq)
      .key("path")
      .string(path)
      .key("start_ts")
      .string(index_timestamp(segment.start_ts))
      .key("end_ts")
      .string(index_timestamp(segment.end_ts))
      .end_object();
  return out;
}

velto_base::Result<IndexWriter> open_index_writer(const std::filesystem::path& index_path) {
  auto file = open_for_append(index_path);
  if (!file) return std::unexpected(std::move(file.error()));
  return IndexWriter(index_path, std::move(*file));
}

velto_base::Status append_index_line(IndexWriter& writer, const qz_core::Segment& segment) {
  auto line = index_line(segment);
  if (!line) return std::unexpected(std::move(line.error()));

  qz_core::index::IndexLock lock(writer.path_);
  if (!writer.file_.is_open() || replaced(writer.file_.fd(), writer.path_)) {
    auto reopened = open_for_append(writer.path_);
    if (!reopened) return std::unexpected(std::move(reopened.error()));
    writer.file_ = std::move(*reopened);
    VLOG_INFO(kLogTarget, "qz-recorder: index {} was replaced; appending to the new file",
              writer.path_.string());
  }
  const int fd = writer.file_.fd();
  VELTO_TRY(write_all(fd, *line, writer.path_));
  VELTO_TRY(write_all(fd, "\n", writer.path_));
  while (::fdatasync(fd) != 0) {
    if (errno == EINTR) continue;
    return velto_base::fail(system_error(errno, fmt::format("sync {}", writer.path_.string())));
  }
  return {};
}

}  // namespace qz_recorder::pipeline
