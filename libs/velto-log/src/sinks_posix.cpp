#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "velto_log/sinks.hpp"

namespace velto_log {
namespace fs = std::filesystem;
using velto_base::Error;
using velto_base::Result;
using velto_base::Status;

void StderrSink::write(const Event& event) {
  std::string line = format_line(event, /*ansi=*/true, /*with_line=*/false);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// ---- daily files ----

namespace {

// Creation time where the file system records one, else the modification time.
std::int64_t creation_nanos(const fs::path& p) {
  struct statx sx {};
  if (::statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &sx) == 0) {
    const auto& t = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_mtime;
    return t.tv_sec * 1'000'000'000LL + t.tv_nsec;
  }
  return 0;
}

std::string utc_date(const velto_time::Instant& t) {
  return velto_time::format_utc(t, "%Y-%m-%d");
}

}  // namespace

std::string DailyFileWriter::file_name(std::string_view prefix, std::string_view suffix,
                                       const velto_time::Instant& day) {
  return fmt::format("{}.{}.{}", prefix, utc_date(day), suffix);
}

Result<std::unique_ptr<DailyFileWriter>> DailyFileWriter::open(fs::path folder, std::string prefix,
                                                               std::string suffix, std::size_t max_files,
                                                               velto_time::Instant now) {
  std::unique_ptr<DailyFileWriter> w(new DailyFileWriter);
  w->folder_ = std::move(folder);
  w->prefix_ = std::move(prefix);
  w->suffix_ = std::move(suffix);
  w->max_files_ = std::max<std::size_t>(max_files, 1);
  VELTO_TRY(w->open_day(now));
  return w;
}

DailyFileWriter::~DailyFileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Status DailyFileWriter::open_day(const velto_time::Instant& day) {
  std::string date = utc_date(day);
  fs::path path = folder_ / file_name(prefix_, suffix_, day);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return velto_base::fail(velto_base::errno_error(fmt::format("open {}", path.string()), errno));
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  date_ = std::move(date);
  path_ = std::move(path);
  prune();
  return {};
}

void DailyFileWriter::prune() {
  std::error_code ec;
  std::vector<std::pair<std::int64_t, fs::path>> files;
  const std::string head = prefix_ + ".";
  const std::string tail = "." + suffix_;
  for (const auto& entry : fs::directory_iterator(folder_, ec)) {
    std::error_code sec;
    if (!entry.is_regular_file(sec) || entry.is_symlink(sec)) continue;
    std::string name = entry.path().filename().string();
    if (name.size() < head.size() + tail.size() || !name.starts_with(head) || !name.ends_with(tail)) continue;
    files.emplace_back(creation_nanos(entry.path()), entry.path());
  }
  if (files.size() <= max_files_) return;
  std::sort(files.begin(), files.end());
  std::size_t excess = files.size() - max_files_;
  for (const auto& [created, p] : files) {
    if (excess == 0) break;
    if (p == path_) continue;  // never the file being written
    std::error_code rec;
    fs::remove(p, rec);  // a file that cannot be removed stays
    --excess;
  }
}

void DailyFileWriter::write_line(std::string_view line, const velto_time::Instant& time) {
  if (utc_date(time) != date_) {
    if (!open_day(time)) return;
  }
  if (fd_ < 0) return;
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the line is dropped
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void DailyFileWriter::flush() {
  if (fd_ >= 0) ::fdatasync(fd_);
}

// ---- the writer thread ----

Result<std::shared_ptr<NonBlockingWriter>> NonBlockingWriter::start(std::unique_ptr<LineWriter> out,
                                                                    std::size_t capacity) {
  std::shared_ptr<NonBlockingWriter> w(new NonBlockingWriter);
  w->out_ = std::move(out);
  w->capacity_ = capacity;
  w->queue_.reserve(std::min<std::size_t>(capacity, 1024));
  NonBlockingWriter* raw = w.get();
  auto thread = velto_base::spawn_thread({.name = "log-writer"}, [raw] { raw->run(); });
  if (!thread) return std::unexpected(thread.error());
  w->thread_ = std::move(*thread);
  return w;
}

NonBlockingWriter::~NonBlockingWriter() {
  shutdown();
}

bool NonBlockingWriter::push(std::string line, const velto_time::Instant& time) {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || queue_.size() >= capacity_) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    queue_.push_back(Item{std::move(line), time});
  }
  cv_.notify_one();
  return true;
}

void NonBlockingWriter::run() {
  std::vector<Item> batch;
  while (true) {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty() && stopping_) break;
      batch.swap(queue_);
    }
    for (const auto& item : batch)
      out_->write_line(item.line, item.time);
    written_.fetch_add(batch.size(), std::memory_order_relaxed);
    batch.clear();
  }
  out_->flush();
}

void NonBlockingWriter::shutdown() {
  std::call_once(shutdown_once_, [&] {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_one();
    thread_.join();
  });
}

NonBlockingWriter::Stats NonBlockingWriter::stats() const {
  return Stats{written_.load(), dropped_.load()};
}

void QueuedFileSink::write(const Event& event) {
  writer_->push(format_line(event, /*ansi=*/false, /*with_line=*/true), event.time);
}

}  // namespace velto_log
