#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "velto_base/error.hpp"
#include "velto_base/thread.hpp"
#include "velto_log/log.hpp"

namespace velto_log {

// Writes each event synchronously to standard error, with ANSI colours and without line numbers.
class StderrSink : public Sink {
 public:
  void write(const Event& event) override;
};

// Where the file copy's lines finally go; called only on the writer thread.
class LineWriter {
 public:
  virtual ~LineWriter() = default;
  virtual void write_line(std::string_view line, const velto_time::Instant& time) = 0;
  virtual void flush() {}
};

// One file per UTC day, "{prefix}.{YYYY-MM-DD}.{suffix}" in `folder`, appended to when it exists and
// otherwise created readable and writable by the user alone.
// At start and at each change of day the oldest files of this prefix and suffix (by creation time)
// are deleted so that at most `max_files` remain, the one being written included.
class DailyFileWriter : public LineWriter {
 public:
  static velto_base::Result<std::unique_ptr<DailyFileWriter>> open(std::filesystem::path folder,
                                                                   std::string prefix, std::string suffix,
                                                                   std::size_t max_files,
                                                                   velto_time::Instant now);
  ~DailyFileWriter() override;
  void write_line(std::string_view line, const velto_time::Instant& time) override;
  void flush() override;
  const std::filesystem::path& current_path() const { return path_; }

  static std::string file_name(std::string_view prefix, std::string_view suffix,
                               const velto_time::Instant& day);

 private:
  DailyFileWriter() = default;
  velto_base::Status open_day(const velto_time::Instant& day);
  void prune();

  std::filesystem::path folder_;
  std::string prefix_, suffix_;
  std::size_t max_files_ = 14;
  std::string date_;
  std::filesystem::path path_;
  int fd_ = -1;
};

// A bounded queue of formatted lines and one writer thread. A full queue drops new lines; callers
// never wait for the file.
class NonBlockingWriter {
 public:
  struct Stats {
    std::uint64_t written = 0;
    std::uint64_t dropped = 0;
  };

  // Starts the writer thread ("failed to spawn thread" when it cannot).
  static velto_base::Result<std::shared_ptr<NonBlockingWriter>> start(std::unique_ptr<LineWriter> out,
                                                                      std::size_t capacity);
  ~NonBlockingWriter();

  // Queues a line; false when it was dropped.
  bool push(std::string line, const velto_time::Instant& time);
  // Writes every queued line, then stops the thread. Idempotent.
  void shutdown();
  Stats stats() const;

 private:
  NonBlockingWriter() = default;
  void run();

  struct Item {
    std::string line;
    velto_time::Instant time;
  };
  std::unique_ptr<LineWriter> out_;
  std::size_t capacity_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Item> queue_;
  bool stopping_ = false;
  std::atomic<std::uint64_t> written_{0};
  std::atomic<std::uint64_t> dropped_{0};
  velto_base::Thread thread_;
  std::once_flag shutdown_once_;
};

// The file copy: formats each event without colours, with line numbers, and queues it.
class QueuedFileSink : public Sink {
 public:
  explicit QueuedFileSink(std::shared_ptr<NonBlockingWriter> writer) : writer_(std::move(writer)) {}
  void write(const Event& event) override;

 private:
  std::shared_ptr<NonBlockingWriter> writer_;
};

// Kept for the life of the process; dropping it flushes the queued lines and stops the writer.
class WriterGuard {
 public:
  explicit WriterGuard(std::shared_ptr<NonBlockingWriter> writer) : writer_(std::move(writer)) {}
  WriterGuard(WriterGuard&&) noexcept = default;
  WriterGuard& operator=(WriterGuard&&) noexcept = default;
  ~WriterGuard() {
    if (writer_) writer_->shutdown();
  }
  NonBlockingWriter& writer() { return *writer_; }

 private:
  std::shared_ptr<NonBlockingWriter> writer_;
};

}  // namespace velto_log
