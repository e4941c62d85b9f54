#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "qz_core/footage/index.hpp"
#include "qz_core/footage/index_file.hpp"
#include "qz_core/footage/index_lock.hpp"
#include "qz_core/footage/scan.hpp"
#include "velto_log/log.hpp"
#include "velto_testing/temp_dir.hpp"

using namespace qz_core;
using qz_core::footage::Segment;
using velto_log::Level;
using velto_testing::TempDir;
using velto_testing::write_file;

namespace {

std::string line(std::uint64_t seq, const char* start = "2026-03-15T10:00:00Z",
                 const char* end = "2026-03-15T10:00:04Z") {
  return fmt::format(R"({{"seq":{},"path":"/f/seg_{:06}.mp4","start_ts":"{}","end_ts":"{}"}})", seq, seq,
                     start, end);
}

std::vector<std::uint64_t> seqs(const std::vector<Segment>& segments) {
  std::vector<std::uint64_t> out;
  for (const auto& s : segments)
    out.push_back(s.seq);
  return out;
}

// The line numbers named by the malformed-line warnings for `path`.
std::vector<std::size_t> warned_lines(const velto_log::testing::Capture& cap, const std::string& path) {
  std::vector<std::size_t> out;
  const std::string prefix = "qz-core: skipping malformed index line ";
  for (const auto& m : cap.messages(Level::Warn, "qz_core::index")) {
    if (!m.starts_with(prefix)) continue;
    std::size_t digits = 0;
    std::size_t n = std::stoul(m.substr(prefix.size()), &digits);
    EXPECT_EQ(m.substr(prefix.size() + digits, path.size() + 6), " in " + path + ": ") << m;
    out.push_back(n);
  }
  return out;
}

}  // namespace

TEST(ReadIndex, KeepsGoodLinesAndWarnsPerBadLine) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::uint64_t> seqs;
    std::vector<std::size_t> warned;
  } cases[] = {
      {"empty file", "", {}, {}},
      {"three lines", line(1) + "\n" + line(2) + "\n" + line(3) + "\n", {1, 2, 3}, {}},
      {"torn last line", line(1) + "\n" + line(2) + "\n" + R"({"seq":3,"path":"/f/seg_0)", {1, 2}, {3}},
      {"blank lines count", line(1) + "\n\n   \n\t\n" + line(2) + "\n{\n", {1, 2}, {6}},
      {"CRLF", line(1) + "\r\n" + line(2) + "\r\n", {1, 2}, {}},
      {"Unicode white space around", "\u00A0" + line(1) + "\u2003\n", {1}, {}},
      {"an unknown fifth key",
       R"({"seq":7,"path":"p","start_ts":"2026-03-15T10:00:00Z","end_ts":"2026-03-15T10:00:04Z","dur":4})",
       {7},
       {}},
      {"two objects on a line", line(1) + line(2) + "\n" + line(3), {3}, {1}},
      {"a repeated key",
       R"({"seq":1,"seq":1,"path":"p","start_ts":"2026-03-15T10:00:00Z","end_ts":"2026-03-15T10:00:04Z"})",
       {},
       {1}},
      {"missing key",
       R"({"seq":1,"start_ts":"2026-03-15T10:00:00Z","end_ts":"2026-03-15T10:00:04Z"})",
       {},
       {1}},
      {"bad date", line(1, "2026-03-15") + "\n" + line(2), {2}, {1}},
      {"not sorted, not deduplicated", line(3) + "\n" + line(1) + "\n" + line(3), {3, 1, 3}, {}},
      // A crash cut a multi-byte character: only that line is lost, not the whole index.
      {"invalid UTF-8 in one line",
       line(1) + "\n" + R"({"seq":2,"path":"/Jos)" + std::string("\xC3") + "\n" + line(3),
       {1, 3},
       {2}},
      {"no valid line at all", "garbage\n\xFF\xFE\n", {}, {1, 2}},
      // The four values in field order are still not an object.
      {"an array line between objects",
       line(1) + "\n" + R"([2,"/f/seg_000002.mp4","2026-03-15T10:00:00Z","2026-03-15T10:00:04Z"])" + "\n" +
           line(3),
       {1, 3},
       {2}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto path = dir / "index.jsonl";
    write_file(path, c.text);
    velto_log::testing::Capture cap;
    auto got = footage::read_index(path);
    ASSERT_TRUE(got) << c.name << ": " << got.error().chain();
    EXPECT_EQ(seqs(*got), c.seqs) << c.name;
    EXPECT_EQ(warned_lines(cap, path.string()), c.warned) << c.name;
    EXPECT_EQ(cap.messages(Level::Warn).size(), c.warned.size()) << c.name;
  }
}

TEST(ReadIndex, AnArrayLineIsAnInvalidType) {
  TempDir dir;
  write_file(dir / "index.jsonl", R"([1,"p","2026-03-15T10:00:00Z","2026-03-15T10:00:04Z"])");
  velto_log::testing::Capture cap;
  ASSERT_TRUE(footage::read_index(dir / "index.jsonl"));
  EXPECT_EQ(cap.messages(Level::Warn, "qz_core::index"),
            std::vector<std::string>{"qz-core: skipping malformed index line 1 in " +
                                     (dir / "index.jsonl").string() +
                                     ": invalid type: sequence, expected struct Segment at line 1 column 0"});
}

TEST(ReadIndex, ReadsFieldsAndConvertsToUtc) {
  TempDir dir;
  write_file(
      dir / "index.jsonl",
      R"({"seq":18446744073709551615,"path":"/f/é.mp4","start_ts":"2026-03-15T10:00:00+01:00","end_ts":"2026-03-15T09:00:04.25Z"})");
  auto got = footage::read_index(dir / "index.jsonl");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  const Segment& s = got->front();
  EXPECT_EQ(s.seq, 18446744073709551615ULL);
  EXPECT_EQ(s.path, "/f/é.mp4");
  EXPECT_EQ(velto_time::to_rfc3339(s.start_ts), "2026-03-15T09:00:00+00:00");
  EXPECT_EQ(velto_time::to_rfc3339(s.end_ts), "2026-03-15T09:00:04.250+00:00");
}

TEST(ReadIndex, UnreadableFileIsAnError) {
  TempDir dir;
  std::filesystem::create_directory(dir / "a-folder");
  struct Case {
    std::filesystem::path path;
    const char* cause;
  } cases[] = {
      {dir / "missing.jsonl", "No such file or directory"},
      {dir / "a-folder", "Is a directory"},
  };
  for (const auto& c : cases) {
    auto got = footage::read_index(c.path);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().message(), "read " + c.path.string());
    EXPECT_EQ(got.error().chain(), "read " + c.path.string() + ": " + c.cause);
  }
}

// The recorder writes a line in pieces under the index's lock; a reader polling meanwhile never
// sees half a line.
TEST(ReadIndex, ConcurrentAppendsUnderTheIndexLockAreNeverTorn) {
  TempDir dir;
  auto path = dir / "index.jsonl";
  write_file(path, "");
  constexpr int kLines = 300;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 1; i <= kLines; ++i) {
      std::string l = line(static_cast<std::uint64_t>(i)) + "\n";
      footage::IndexLock lock(path);
      std::FILE* f = std::fopen(path.c_str(), "ab");
      std::fwrite(l.data(), 1, l.size() / 2, f);
      std::fflush(f);
      std::this_thread::yield();
      std::fwrite(l.data() + l.size() / 2, 1, l.size() - l.size() / 2, f);
      std::fclose(f);
    }
    done = true;
  });
  velto_log::testing::Capture cap;
  std::size_t last = 0;
  while (!done) {
    auto got = footage::read_index(path);
    ASSERT_TRUE(got);
    EXPECT_GE(got->size(), last);
    last = got->size();
  }
  writer.join();
  EXPECT_EQ(footage::read_index(path)->size(), static_cast<std::size_t>(kLines));
  EXPECT_TRUE(cap.messages(Level::Warn).empty());
}

// A tmpfs of a few pages, so that a test can fill it to any byte.
class SmallTmpfs {
 public:
  explicit SmallTmpfs(std::size_t bytes) {
    mounted_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, fmt::format("size={}", bytes).c_str()) == 0;
  }
  ~SmallTmpfs() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  std::filesystem::path operator/(const char* name) const { return dir_ / name; }

 private:
  TempDir dir_;
  bool mounted_ = false;
};

TEST(AppendLine, AFullDiskNeverGluesTheNextLineToAFragment) {
  constexpr std::size_t kPage = 4096;
  SmallTmpfs fs(4 * kPage);
  if (!fs.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  const std::string next = line(3);
  // The second line runs out of space at each of its bytes in turn.
  const std::string torn = line(2);
  for (std::size_t room = 0; room <= torn.size() + 1; ++room) {
    SCOPED_TRACE("room for " + std::to_string(room) + " bytes");
    const auto index = fs / "index.jsonl";
    const auto filler = fs / "filler";
    std::filesystem::remove(index);
    std::filesystem::remove(filler);
    // The first line and padding fill the index's page up to `room` bytes before its end.
    const std::string first = line(1) + "\n";
    write_file(index, first + std::string(kPage - first.size() - room, '\n'));
    int fill = ::open(filler.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fill, 0);
    const std::string page(kPage, 'x');
    while (::write(fill, page.data(), page.size()) == static_cast<ssize_t>(page.size())) {
    }
    ::close(fill);

    int fd = ::open(index.c_str(), O_RDWR | O_APPEND);
    ASSERT_GE(fd, 0);
    auto failed = footage::append_line(fd, torn);
    EXPECT_EQ(failed.has_value(), room > torn.size());
    std::filesystem::remove(filler);  // space again
    ASSERT_TRUE(footage::append_line(fd, next));
    ::close(fd);

    velto_log::testing::Capture cap;
    auto read = footage::read_index(index);
    ASSERT_TRUE(read);
    const std::vector<std::uint64_t> kept =
        room > torn.size() ? std::vector<std::uint64_t>{1, 2, 3} : std::vector<std::uint64_t>{1, 3};
    EXPECT_EQ(seqs(*read), kept);
    EXPECT_EQ(warned_lines(cap, index.string()), std::vector<std::size_t>{});
  }
}

TEST(AppendLine, AFragmentLeftAtTheEndStaysALineOfItsOwn) {
  TempDir dir;
  const auto index = dir / "index.jsonl";
  const std::string torn = line(2);
  write_file(index, line(1) + "\n" + torn.substr(0, 40));
  int fd = ::open(index.c_str(), O_RDWR | O_APPEND);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(footage::append_line(fd, line(3)));
  ::close(fd);
  velto_log::testing::Capture cap;
  auto read = footage::read_index(index);
  ASSERT_TRUE(read);
  EXPECT_EQ(seqs(*read), (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(warned_lines(cap, index.string()), std::vector<std::size_t>{2});
}

TEST(SegmentsOfSources, SkipsUnreadableSourcesSilently) {
  TempDir dir;
  write_file(dir / "a/index.jsonl", line(1) + "\n" + line(2));
  write_file(dir / "c/index.jsonl", "");
  std::vector<footage::SessionSource> sources = {{"monitor-1", dir / "a/index.jsonl"},
                                                 {"window:5", dir / "b/index.jsonl"},
                                                 {"audio-mic", dir / "c/index.jsonl"}};
  velto_log::testing::Capture cap;
  auto got = footage::segments_of_sources(sources);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, "monitor-1");
  EXPECT_EQ(seqs(got[0].second), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(got[1].first, "audio-mic");
  EXPECT_TRUE(got[1].second.empty());
  EXPECT_TRUE(cap.events().empty());
  EXPECT_TRUE(footage::segments_of_sources({}).empty());
}
