// Cost of one footage retention cycle over a tree of 100,000 video segments (50 sessions of two
// video sources and one audio track, 1,000 segments each: about 4,000 files a session, as a
// 200 GiB cap of 2 MiB segments holds), with and without deletions, and of its parts.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include <fmt/format.h>

#include "qz_core/retention/retention.hpp"
#include "velto_base/error.hpp"
#include "velto_log/log.hpp"
#include "velto_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qz_core::retention;
using qz_core::settings::RetentionPolicy;
using velto_time::Instant;

constexpr int kSessions = 50;
constexpr int kSegments = 1000;  // per source
constexpr std::uint64_t kSegmentBytes = 2 << 20;
constexpr int kOldPerSource = 100;     // the evicting cycle deletes these: 10,000 over 100 indexes
const Instant kNow{1'773'568'800, 0};  // 2026-03-15T10:00:00Z
const char* const kVideo[] = {"monitor-1", "window-4194317"};

void make_file(const fs::path& p, std::uint64_t size, Instant mtime) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0)
    throw std::runtime_error("create " + p.string() + ": " + velto_base::errno_text(errno));
  ::close(fd);
  timespec times[2] = {{static_cast<time_t>(mtime.secs), 0}, {static_cast<time_t>(mtime.secs), 0}};
  ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}

// Segment i of session s was last written (s * kSegments + i) * 4 s after the first; in every
// source the first kOldPerSource are older than the 30-day age limit.
Instant segment_time(int s, int i) {
  std::int64_t age_days = i < kOldPerSource ? 40 : 10;
  return Instant{kNow.secs - age_days * 86400 + (std::int64_t{s} * kSegments + i) * 4, 0};
}

fs::path session_dir(const fs::path& root, int s) {
  return root / fmt::format("00000000-0000-4000-8000-{:012d}", s);
}

// Writes the source's segments from `first` to `last` (exclusive) and its whole index.
void write_source(const fs::path& dir, int s, bool video, int first, int last) {
  fs::create_directories(dir);
  std::string index;
  for (int i = 0; i < kSegments; ++i) {
    fs::path seg = dir / fmt::format("seg_{:06d}{}", i, video ? ".mp4" : ".m4a");
    if (i >= first && i < last)
      make_file(seg, video ? kSegmentBytes : kSegmentBytes / 16, segment_time(s, i));
    Instant start = segment_time(s, i);
    fmt::format_to(std::back_inserter(index),
                   R"({{"seq":{},"path":"{}","start_ts":"{}","end_ts":"{}"}})"
                   "\n",
                   i, seg.string(), velto_time::to_rfc3339(start.minus(std::chrono::seconds(4))),
                   velto_time::to_rfc3339(start));
  }
  velto_testing::write_file(dir / "index.jsonl", index);
}

void build_tree(const fs::path& root, int first, int last) {
  for (int s = 0; s < kSessions; ++s) {
    for (const char* v : kVideo)
      write_source(session_dir(root, s) / v, s, true, first, last);
    if (first == 0) write_source(session_dir(root, s) / "audio-desktop", s, false, 0, kSegments);
  }
}

const RetentionPolicy kKeepAll{std::chrono::seconds(60 * 86400), std::uint64_t{1} << 50};
const RetentionPolicy kThirtyDays{std::chrono::seconds(30 * 86400), std::uint64_t{1} << 50};

void quiet() {
  static velto_log::testing::Capture* sink = new velto_log::testing::Capture;  // keeps warnings off stderr
  (void)sink;
}

// A cycle that finds nothing to delete: the scan, the selection and the sweep's look at every
// session.
void BM_PruneCycleNothingToDelete(benchmark::State& state) {
  quiet();
  velto_testing::TempDir dir;
  fs::path root = dir / "sessions";
  build_tree(root, 0, kSegments);
  for (auto _ : state) {
    auto outcome = prune(root, kKeepAll, {}, kNow);
    if (!outcome || outcome->segments_pruned != 0) state.SkipWithError("unexpected outcome");
  }
  state.SetItemsProcessed(state.iterations() * kSessions * 2 * kSegments);
}
BENCHMARK(BM_PruneCycleNothingToDelete)->Unit(benchmark::kMillisecond)->UseRealTime();

// A cycle that deletes 10,000 segments by age, spread over all 100 video indexes, each then
// rewritten; the deleted files are made again between iterations.
void BM_PruneCycleDeleting10k(benchmark::State& state) {
  quiet();
  velto_testing::TempDir dir;
  fs::path root = dir / "sessions";
  build_tree(root, 0, kSegments);
  for (auto _ : state) {
    auto outcome = prune(root, kThirtyDays, {}, kNow);
    if (!outcome || outcome->segments_pruned != kSessions * 2 * kOldPerSource)
      state.SkipWithError("unexpected outcome");
    state.PauseTiming();
    build_tree(root, 0, kOldPerSource);  // the deleted segments and the full indexes again
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kSessions * 2 * kOldPerSource);
}
BENCHMARK(BM_PruneCycleDeleting10k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_ScanSessions(benchmark::State& state) {
  quiet();
  velto_testing::TempDir dir;
  fs::path root = dir / "sessions";
  build_tree(root, 0, kSegments);
  for (auto _ : state) {
    auto entries = scan_sessions(root);
    benchmark::DoNotOptimize(entries);
  }
  state.SetItemsProcessed(state.iterations() * kSessions * 2 * kSegments);
}
BENCHMARK(BM_ScanSessions)->Unit(benchmark::kMillisecond)->UseRealTime();

// The selection alone over 100,000 entries listed in no time order: the age rule only, and the
// size rule evicting half (the sort of every candidate).
void BM_SelectVictims(benchmark::State& state) {
  std::vector<RetentionEntry> entries;
  entries.reserve(100'000);
  for (int s = 0; s < kSessions; ++s)
    for (const char* v : kVideo)
      for (int i = 0; i < kSegments; ++i) {
        int j = (i * 7919) % kSegments;  // scrambled
        entries.push_back({session_dir("/footage/sessions", s) / v / fmt::format("seg_{:06d}.mp4", j),
                           fmt::format("00000000-0000-4000-8000-{:012d}", s), kSegmentBytes,
                           segment_time(s, j), false});
      }
  RetentionPolicy policy = state.range(0) == 0
                               ? kThirtyDays
                               : RetentionPolicy{std::nullopt, std::uint64_t{50'000} * kSegmentBytes};
  std::size_t chosen = 0;
  for (auto _ : state) {
    auto victims = select_victims(entries, policy, {}, kNow);
    chosen = victims.size();
    benchmark::DoNotOptimize(victims);
  }
  state.counters["chosen"] = static_cast<double>(chosen);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(entries.size()));
}
BENCHMARK(BM_SelectVictims)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
