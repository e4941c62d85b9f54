// POSIX backend of the buffered input and output files.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "velto_isobmff/file.hpp"

namespace velto_isobmff {
namespace {

using velto_base::Error;
using velto_base::Result;
using velto_base::Status;

}  // namespace

// ---- InputFile ----

InputFile::InputFile(int fd) : fd_(fd), buf_(kFileBufferSize) {}

InputFile::InputFile(InputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      pos_(other.pos_),
      buf_start_(other.buf_start_),
      buf_len_(std::exchange(other.buf_len_, 0)),
      buf_(std::move(other.buf_)) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    pos_ = other.pos_;
    buf_start_ = other.buf_start_;
    buf_len_ = std::exchange(other.buf_len_, 0);
    buf_ = std::move(other.buf_);
  }
  return *this;
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<InputFile> InputFile::open(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(velto_base::os_error(errno));
  return InputFile(fd);
}

Result<std::uint64_t> InputFile::length() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::unexpected(velto_base::os_error(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

void InputFile::seek(std::uint64_t offset) {
  pos_ = offset;
}

Result<std::size_t> InputFile::read_at_os(std::uint64_t offset, std::span<std::uint8_t> out) const {
  std::size_t done = 0;
  while (done < out.size()) {
    if (offset + done > static_cast<std::uint64_t>(INT64_MAX)) break;
    ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(velto_base::os_error(errno));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Result<std::size_t> InputFile::read(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // Serve from the buffer when the position lies in it.
    if (pos_ >= buf_start_ && pos_ < buf_start_ + buf_len_) {
      std::size_t at = static_cast<std::size_t>(pos_ - buf_start_);
      std::size_t n = std::min(buf_len_ - at, out.size() - done);
      std::copy_n(buf_.data() + at, n, out.data() + done);
      done += n;
      pos_ += n;
      continue;
    }
    std::size_t want = out.size() - done;
    if (want >= buf_.size()) {
      // Large reads go straight into the caller's memory.
      std::size_t n = VELTO_TRY(read_at_os(pos_, out.subspan(done)));
      done += n;
      pos_ += n;
      break;
    }
    std::size_t n = VELTO_TRY(read_at_os(pos_, buf_));
    buf_start_ = pos_;
    buf_len_ = n;
    if (n == 0) break;
  }
  return done;
}

void InputFile::set_buffer_size(std::size_t bytes) {
  buf_.assign(std::max<std::size_t>(bytes, 1), 0);
  buf_len_ = 0;
}

Status InputFile::read_exact(std::span<std::uint8_t> out) {
  std::size_t n = VELTO_TRY(read(out));
  if (n != out.size()) {
    return velto_base::fail(fmt::format("unexpected end of file: wanted {} bytes, got {}", out.size(), n));
  }
  return {};
}

// ---- OutputFile ----

OutputFile::OutputFile(int fd, std::size_t buffer_size)
    : fd_(fd), buffer_size_(std::max<std::size_t>(buffer_size, 1)) {
  buf_.reserve(buffer_size_);
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      buffer_size_(other.buffer_size_),
      pos_(other.pos_),
      buf_(std::move(other.buf_)) {
  other.buf_.clear();
}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    (void)close();
    fd_ = std::exchange(other.fd_, -1);
    buffer_size_ = other.buffer_size_;
    pos_ = other.pos_;
    buf_ = std::move(other.buf_);
    other.buf_.clear();
  }
  return *this;
}

OutputFile::~OutputFile() {
  (void)close();
}

Result<OutputFile> OutputFile::create(const std::filesystem::path& path, std::size_t buffer_size) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(velto_base::os_error(errno));
  return OutputFile(fd, buffer_size);
}

Status OutputFile::write_os(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(velto_base::os_error(errno));
    }
    if (n == 0) return velto_base::fail("failed to write whole buffer");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Status OutputFile::write(std::span<const std::uint8_t> bytes) {
  if (fd_ < 0) return velto_base::fail("file is closed");
  if (buf_.size() + bytes.size() > buffer_size_) {
    VELTO_TRY(flush());
    if (bytes.size() >= buffer_size_) {
      VELTO_TRY(write_os(pos_, bytes));
      pos_ += bytes.size();
      return {};
    }
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  pos_ += bytes.size();
  return {};
}

Status OutputFile::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  if (fd_ < 0) return velto_base::fail("file is closed");
  if (offset > pos_ || bytes.size() > pos_ - offset)
    return velto_base::fail("write past the end of the written bytes");
  VELTO_TRY(flush());
  return write_os(offset, bytes);
}

Status OutputFile::flush() {
  if (fd_ < 0) return velto_base::fail("file is closed");
  if (buf_.empty()) return {};
  std::uint64_t at = pos_ - buf_.size();
  auto r = write_os(at, buf_);
  // The buffered bytes are given up either way: a retry would write them at a stale position.
  buf_.clear();
  return r;
}

Status OutputFile::close() {
  if (fd_ < 0) return {};
  Status r = buf_.empty() ? Status{} : flush();
  int rc = ::close(fd_);
  fd_ = -1;
  if (!r) return r;
  if (rc != 0 && errno != EINTR) return std::unexpected(velto_base::os_error(errno));
  return {};
}

Status sync_to_disk(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(velto_base::os_error(errno).context("open " + path.string()));
  int rc = 0;
  while ((rc = ::fdatasync(fd)) != 0 && errno == EINTR) {
  }
  const int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(velto_base::os_error(err).context("sync " + path.string()));
  return {};
}

Status sync_folder_to_disk(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(velto_base::os_error(errno).context("open " + path.string()));
  int rc = 0;
  while ((rc = ::fsync(fd)) != 0 && errno == EINTR) {
  }
  const int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(velto_base::os_error(err).context("sync " + path.string()));
  return {};
}

}  // namespace velto_isobmff
