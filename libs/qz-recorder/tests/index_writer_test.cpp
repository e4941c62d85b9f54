#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "qz_recorder/index_writer.hpp"
#include "velto_testing/temp_dir.hpp"

namespace pipeline = qz_recorder::pipeline;
using qz_core::Segment;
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

TEST(IndexLine, Bytes) {
  const Instant later{velto_time::civil_to_unix(2025, 3, 5, 14, 7, 13), 33'000'000};
  struct Case {
    Segment seg;
    std::string line;
  } cases[] = {
      {segment(0, "/d/seg_000000.mp4", at(0), later),
       R"({"seq":0,"path":"/d/seg_000000.mp4","start_ts":"2025-03-05T14:07:09Z","end_ts":"2025-03-05T14:07:13.033Z"})"},
      {segment(1, "/d/a", at(120'000'000), at(120'000'000)),
       R"({"seq":1,"path":"/d/a","start_ts":"2025-03-05T14:07:09.120Z","end_ts":"2025-03-05T14:07:09.120Z"})"},
      {segment(2, "/d/a", at(120'000), at(1)),
       R"({"seq":2,"path":"/d/a","start_ts":"2025-03-05T14:07:09.000120Z","end_ts":"2025-03-05T14:07:09.000000001Z"})"},
      {segment(3, "/d/a", at(999'999'999), at(500'000)),
       R"({"seq":3,"path":"/d/a","start_ts":"2025-03-05T14:07:09.999999999Z","end_ts":"2025-03-05T14:07:09.000500Z"})"},
      {segment(UINT64_MAX, "/d/a", at(0), at(0)),
       R"({"seq":18446744073709551615,"path":"/d/a","start_ts":"2025-03-05T14:07:09Z","end_ts":"2025-03-05T14:07:09Z"})"},
      // A Windows-style path: every backslash doubled.
      {segment(4, "C:\\Users\\t\\Velto\\seg_000004.mp4", at(0), at(0)),
       R"({"seq":4,"path":"C:\\Users\\t\\Velto\\seg_000004.mp4","start_ts":"2025-03-05T14:07:09Z","end_ts":"2025-03-05T14:07:09Z"})"},
      {segment(5, "/d/say \"hi\"/seg.mp4", at(0), at(0)),
       R"({"seq":5,"path":"/d/say \"hi\"/seg.mp4","start_ts":"2025-03-05T14:07:09Z","end_ts":"2025-03-05T14:07:09Z"})"},
      // Text outside ASCII stays UTF-8; '/' and DEL are not escaped.
      {segment(6, "/home/zoë/映像/\x7f.mp4", at(0), at(0)),
       "{\"seq\":6,\"path\":\"/home/zoë/映像/\x7f.mp4\",\"start_ts\":\"2025-03-05T14:07:09Z\",\"end_ts\":"
       "\"2025-03-05T14:07:09Z\"}"},
      {segment(7, std::string("/d/\n\t\r\b\f\x01\x1f", 10), at(0), at(0)),
       R"({"seq":7,"path":"/d/\n\t\r\b\f\u0001\u001f","start_ts":"2025-03-05T14:07:09Z","end_ts":"2025-03-05T14:07:09Z"})"},
  };
  for (const auto& c : cases) {
    auto line = pipeline::index_line(c.seg);
    ASSERT_TRUE(line) << line.error().chain();
    EXPECT_EQ(*line, c.line);
  }
}

TEST(IndexLine, PathThatIsNotUtf8) {
  auto line = pipeline::index_line(segment(0, "/d/\xFF\xFE.mp4", at(0), at(0)));
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().chain(), "serialize segment: path contains invalid UTF-8 characters");
}

TEST(IndexWriter, OpensThroughMissingFoldersAndAppendsLines) {
  velto_testing::TempDir dir;
  const auto path = dir / "sessions" / "s1" / "monitor-1" / "index.jsonl";
  auto writer = pipeline::open_index_writer(path);
  ASSERT_TRUE(writer) << writer.error().chain();
  EXPECT_TRUE(std::filesystem::exists(path));  // exists from the moment it is opened
  EXPECT_EQ(std::filesystem::file_size(path), 0u);

  ASSERT_TRUE(pipeline::append_index_line(*writer, segment(0, "/a", at(0), at(5))));
  ASSERT_TRUE(pipeline::append_index_line(*writer, segment(1, "/b", at(5), at(6))));
  EXPECT_EQ(velto_testing::read_file(path), *pipeline::index_line(segment(0, "/a", at(0), at(5))) + "\n" +
                                                *pipeline::index_line(segment(1, "/b", at(5), at(6))) + "\n");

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
        expected.insert(*pipeline::index_line(segment(seq, dir / "seg", at(seq), at(seq + 1))));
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
  const std::string kept = *pipeline::index_line(segment(1, "/b", at(0), at(0))) + "\n";
  velto_testing::write_file(dir / "src" / "index.jsonl.tmp", kept);
  std::filesystem::rename(dir / "src" / "index.jsonl.tmp", path);
  ASSERT_TRUE(pipeline::append_index_line(*writer, segment(2, "/c", at(0), at(0))));
  EXPECT_EQ(velto_testing::read_file(path),
            kept + *pipeline::index_line(segment(2, "/c", at(0), at(0))) + "\n");

  // Removed outright: the next append starts a new file.
  std::filesystem::remove(path);
  ASSERT_TRUE(pipeline::append_index_line(*writer, segment(3, "/d", at(0), at(0))));
  EXPECT_EQ(velto_testing::read_file(path), *pipeline::index_line(segment(3, "/d", at(0), at(0))) + "\n");
}
