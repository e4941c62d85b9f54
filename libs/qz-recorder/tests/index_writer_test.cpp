#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <numeric>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "qz_core/footage/index.hpp"
#include "qz_core/retention/retention.hpp"
#include "qz_recorder/index_writer.hpp"
#include "velto_testing/temp_dir.hpp"

namespace pipeline = qz_recorder::pipeline;
using qz_core::footage::Segment;
using velto_time::Instant;

namespace {

Instant at(std::uint32_t nanos) {
  return Instant{velto_time::civil_to_unix(2025, 3, 5, 14, 7, 9), nanos};
}

Segment segment(std::uint64_t seq, std::filesystem::path path, Instant start, Instant end) {
  return Segment{seq, std::move(path), start, end};
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    out.push_back(line);
  return out;
}

}  // namespace

TEST(IndexWriter, OpensThroughMissingFoldersAndAppendsLines) {
  velto_testing::TempDir dir;
  const auto path = dir / "sessions" / "s1" / "monitor-1" / "index.jsonl";
  auto writer = pipeline::open_index_writer(path);
  ASSERT_TRUE(writer) << writer.error().chain();
  EXPECT_TRUE(std::filesystem::exists(path));  // exists from the moment it is opened
  EXPECT_EQ(std::filesystem::file_size(path), 0u);

  ASSERT_TRUE(pipeline::append_index_line(*writer, segment(0, "/a", at(0), at(5))));
  ASSERT_TRUE(pipeline::append_index_line(*writer, segment(1, "/b", at(5), at(6))));
  EXPECT_EQ(velto_testing::read_file(path),
            *qz_core::footage::index_line(segment(0, "/a", at(0), at(5))) + "\n" +
                *qz_core::footage::index_line(segment(1, "/b", at(5), at(6))) + "\n");

  // A second writer appends after what is there.
  auto again = pipeline::open_index_writer(path);
  ASSERT_TRUE(again);
  ASSERT_TRUE(pipeline::append_index_line(*again, segment(2, "/c", at(6), at(7))));
  EXPECT_EQ(lines_of(velto_testing::read_file(path)).size(), 3u);
}

TEST(IndexWriter, OpenFailures) {
  velto_testing::TempDir dir;
  velto_testing::write_file(dir / "file", "x");
  auto no_folder = pipeline::open_index_writer(dir / "file" / "src" / "index.jsonl");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().message(), "mkdir " + (dir / "file" / "src").string());
  EXPECT_EQ(no_folder.error().texts().size(), 2u);

  std::filesystem::create_directories(dir / "src" / "index.jsonl");
  auto is_folder = pipeline::open_index_writer(dir / "src" / "index.jsonl");
  ASSERT_FALSE(is_folder);
  EXPECT_EQ(is_folder.error().chain(), "open " + (dir / "src" / "index.jsonl").string() + ": Is a directory");
}

TEST(IndexWriter, AppendFailsForAnUnwritablePath) {
  velto_testing::TempDir dir;
  const auto path = dir / "src" / "index.jsonl";
  auto writer = pipeline::open_index_writer(path);
  ASSERT_TRUE(writer);
  // The file is removed and a folder stands in its place: the reopen fails and says where.
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  auto status = pipeline::append_index_line(*writer, segment(0, "/a", at(0), at(0)));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "open " + path.string());
}

TEST(IndexWriter, ConcurrentAppendsGiveWholeLines) {
  constexpr int kThreads = 8;
  constexpr int kLines = 500;
  velto_testing::TempDir dir;

  // Through one shared writer behind a mutex (the video pipeline's way), and through a writer
  // per thread on the same file: both rely on the per-path lock for whole lines.
  for (const bool shared : {true, false}) {
    SCOPED_TRACE(shared ? "shared writer" : "writer per thread");
    const auto path = dir / (shared ? "shared" : "own") / "index.jsonl";
    auto common = pipeline::open_index_writer(path);
    ASSERT_TRUE(common);
    std::mutex common_mutex;
    std::set<std::string> expected;
    for (int t = 0; t < kThreads; ++t) {
      for (int i = 0; i < kLines; ++i) {
        const auto seq = static_cast<std::uint64_t>(t * kLines + i);
        expected.insert(*qz_core::footage::index_line(segment(seq, dir / "seg", at(seq), at(seq + 1))));
      }
    }
    std::vector<std::thread> threads;
    std::atomic<int> failures = 0;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::optional<pipeline::IndexWriter> own;
        if (!shared) own.emplace(*pipeline::open_index_writer(path));
        for (int i = 0; i < kLines; ++i) {
          const auto seq = static_cast<std::uint64_t>(t * kLines + i);
          const Segment seg = segment(seq, dir / "seg", at(seq), at(seq + 1));
          bool ok = false;
          if (shared) {
            std::lock_guard lock(common_mutex);
            ok = pipeline::append_index_line(*common, seg).has_value();
          } else {
            ok = pipeline::append_index_line(*own, seg).has_value();
          }
          if (!ok) ++failures;
        }
      });
    }
    for (auto& th : threads)
      th.join();
    EXPECT_EQ(failures, 0);
    const std::string text = velto_testing::read_file(path);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    const auto lines = lines_of(text);
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), expected);
  }
}

TEST(IndexWriter, ReplacedFileIsReopened) {
  velto_testing::TempDir dir;
  const auto path = dir / "src" / "index.jsonl";
  auto writer = pipeline::open_index_writer(path);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(pipeline::append_index_line(*writer, segment(0, "/a", at(0), at(0))));
  ASSERT_TRUE(pipeline::append_index_line(*writer, segment(1, "/b", at(0), at(0))));

  // An index rewrite: a temporary file renamed over the index, keeping only the second line.
  const std::string kept = *qz_core::footage::index_line(segment(1, "/b", at(0), at(0))) + "\n";
  velto_testing::write_file(dir / "src" / "index.jsonl.tmp", kept);
  std::filesystem::rename(dir / "src" / "index.jsonl.tmp", path);
  ASSERT_TRUE(pipeline::append_index_line(*writer, segment(2, "/c", at(0), at(0))));
  EXPECT_EQ(velto_testing::read_file(path),
            kept + *qz_core::footage::index_line(segment(2, "/c", at(0), at(0))) + "\n");

  // Removed outright: the next append starts a new file.
  std::filesystem::remove(path);
  ASSERT_TRUE(pipeline::append_index_line(*writer, segment(3, "/d", at(0), at(0))));
  EXPECT_EQ(velto_testing::read_file(path),
            *qz_core::footage::index_line(segment(3, "/d", at(0), at(0))) + "\n");
}

// ---- beside retention's rewrite of the same index ----

TEST(IndexWriter, NoLineAppendedDuringRetentionRewritesIsLost) {
  namespace fs = std::filesystem;
  velto_testing::TempDir tmp;
  const fs::path root = tmp / "sessions";
  const fs::path source = root / "00000000-0000-4000-8000-000000000001" / "monitor-1";
  fs::create_directories(source);
  auto make_segment = [&](std::uint64_t seq) {
    fs::path p = source / fmt::format("seg_{:06d}.mp4", seq);
    std::ofstream(p) << "footage";
    return p;
  };
  const fs::path keep = make_segment(0);  // every appended line names a file that stays
  const fs::path index = source / "index.jsonl";
  std::vector<fs::path> victims;
  for (int i = 0; i < 100; ++i)  // deleted one per call, so every call rewrites the index
    victims.push_back(make_segment(static_cast<std::uint64_t>(1000 + i)));
  auto writer = pipeline::open_index_writer(index);
  ASSERT_TRUE(writer) << writer.error().chain();

  // The appender keeps pace with the rewrites (ten lines per rewrite started) so that the two
  // really run side by side from the first rewrite to the last.
  std::atomic<int> rewrites_started{0};
  std::thread appender([&] {
    for (std::uint64_t seq = 1; seq <= 1000; ++seq) {
      while (rewrites_started.load() < static_cast<int>(seq / 10))
        std::this_thread::yield();
      auto s = pipeline::append_index_line(*writer, segment(seq, keep, at(0), at(4)));
      if (!s) {
        ADD_FAILURE() << s.error().chain();
        return;
      }
    }
  });
  std::uint64_t pruned = 0;
  for (int i = 0; i < 100; ++i) {
    rewrites_started.store(i + 1);
    std::vector<fs::path> one = {victims[static_cast<std::size_t>(i)]};
    auto outcome = qz_core::retention::delete_victims(one, root, {});
    if (outcome) pruned += outcome->segments_pruned;
  }
  rewrites_started.store(1000);
  appender.join();

  EXPECT_EQ(pruned, 100u);
  auto segments = qz_core::footage::read_index(index);
  ASSERT_TRUE(segments) << segments.error().chain();
  std::vector<std::uint64_t> seqs;
  for (const auto& s : *segments)
    seqs.push_back(s.seq);
  std::vector<std::uint64_t> want(1000);
  std::iota(want.begin(), want.end(), 1);
  EXPECT_EQ(seqs, want);
}

// A process killed in the middle of an append leaves a line without its newline; the next run's
// first append must not be glued onto it.
TEST(IndexWriter, ATornLastLineCostsOnlyItself) {
  velto_testing::TempDir dir;
  const auto path = dir / "src" / "index.jsonl";
  const std::string first = *qz_core::footage::index_line(segment(0, "/a", at(0), at(0))) + "\n";
  const std::string torn = qz_core::footage::index_line(segment(1, "/b", at(0), at(0)))->substr(0, 20);
  std::filesystem::create_directories(path.parent_path());
  velto_testing::write_file(path, first + torn);

  auto writer = pipeline::open_index_writer(path);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(pipeline::append_index_line(*writer, segment(2, "/c", at(0), at(0))));
  ASSERT_TRUE(pipeline::append_index_line(*writer, segment(3, "/d", at(0), at(0))));
  EXPECT_EQ(velto_testing::read_file(path),
            first + torn + "\n" + *qz_core::footage::index_line(segment(2, "/c", at(0), at(0))) + "\n" +
                *qz_core::footage::index_line(segment(3, "/d", at(0), at(0))) + "\n");
}
