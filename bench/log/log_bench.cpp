// Caller-side cost of a log call whose file copy goes through the bounded queue, with the writer
// stalled (every line past the queue is dropped) and with the writer draining to /dev/null.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "velto_log/log.hpp"
#include "velto_log/sinks.hpp"

namespace {

class StalledWriter : public velto_log::LineWriter {
 public:
  void write_line(std::string_view, const velto_time::Instant&) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return released_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

class NullWriter : public velto_log::LineWriter {
 public:
  NullWriter() : fd_(::open("/dev/null", O_WRONLY)) {}
  ~NullWriter() override { ::close(fd_); }
  void write_line(std::string_view line, const velto_time::Instant&) override {
    if (::write(fd_, line.data(), line.size()) < 0) return;
  }

 private:
  int fd_;
};

void run(benchmark::State& state, std::unique_ptr<velto_log::LineWriter> out, StalledWriter* stalled) {
  auto writer = velto_log::NonBlockingWriter::start(std::move(out), 128'000);
  if (!writer) {
    state.SkipWithError("writer did not start");
    return;
  }
  velto_log::QueuedFileSink sink(*writer);
  velto_log::Event event{velto_log::Level::Info, "qz_core::store", 120, "", {}, velto_time::Instant::now()};
  std::int64_t i = 0;
  for (auto _ : state) {
    event.message = fmt::format("fill stored fill_id={} instrument=NQ", i++);
    sink.write(event);
  }
  auto stats = (*writer)->stats();
  state.counters["dropped"] = static_cast<double>(stats.dropped);
  if (stalled) stalled->release();
  (*writer)->shutdown();
}

void BM_LogCallWriterStalled(benchmark::State& state) {
  auto out = std::make_unique<StalledWriter>();
  StalledWriter* raw = out.get();
  run(state, std::move(out), raw);
}
BENCHMARK(BM_LogCallWriterStalled)->Iterations(1'000'000);

void BM_LogCallWriterDraining(benchmark::State& state) {
  run(state, std::make_unique<NullWriter>(), nullptr);
}
BENCHMARK(BM_LogCallWriterDraining)->Iterations(1'000'000);

}  // namespace

BENCHMARK_MAIN();
