#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <regex>
#include <thread>

#include "velto_log/log.hpp"
#include "velto_log/sinks.hpp"
#include "velto_testing/temp_dir.hpp"

using namespace velto_log;
namespace fs = std::filesystem;

TEST(Filter, DirectivesAndPrecedence) {
  struct Case {
    const char* filter;
    Level level;
    const char* target;
    bool enabled;
  } cases[] = {
      {"warn", Level::Warn, "qz_core::store", true},
      {"warn", Level::Info, "qz_core::store", false},
      {"info,qz_core=debug", Level::Debug, "qz_core::footage", true},
      {"info,qz_core=debug", Level::Debug, "qz_core", true},
      {"info,qz_core=debug", Level::Debug, "qz_corex::a", false},
      {"info,qz_core=debug", Level::Debug, "other::x", false},
      {"info,qz_core=debug,qz_core::store=error", Level::Warn, "qz_core::store", false},
      {"info,qz_core=debug,qz_core::store=error", Level::Debug, "qz_core::index", true},
      {"bogus=,qz_core=debug", Level::Debug, "qz_core::x", true},
      {"bogus=,qz_core=debug", Level::Error, "other", false},  // no default directive given
      {"qz_core=loud", Level::Error, "x", true},               // wholly invalid: errors only
      {"qz_core=loud", Level::Warn, "x", false},
      {"", Level::Error, "x", true},
      {"", Level::Warn, "x", false},
      {"qz_core", Level::Trace, "qz_core::x", true},  // a bare target enables every level
      {"off", Level::Error, "x", false},
      {"trace,qz_core=off", Level::Error, "qz_core::x", false},
      {"DEBUG", Level::Debug, "x", true},
      {"info,a=warn,a=trace", Level::Trace, "a", true},  // the later directive for a target wins
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Filter::parse(c.filter).enabled(c.level, c.target), c.enabled)
        << "filter '" << c.filter << "' level " << level_name(c.level) << " target " << c.target;
  }
}

TEST(LineFormat, FileCopyIsPlainWithLineNumberAndStderrCopyIsColoured) {
  Event e{Level::Info,
          "qz_core::logging",
          42,
          "Velto logging initialized",
          {{"component", "app"}, {"dir", "/tmp/x"}},
          velto_time::Instant{1773562150, 42'000'000}};
  EXPECT_EQ(format_line(e, false, true),
            "2026-03-15T08:09:10.042Z  INFO qz_core::logging: 42: Velto logging initialized component=app "
            "dir=/tmp/x\n");
  std::string coloured = format_line(e, true, false);
  EXPECT_NE(coloured.find("\x1b["), std::string::npos);
  EXPECT_EQ(coloured.find("42:"), std::string::npos);
  EXPECT_NE(coloured.find("Velto logging initialized"), std::string::npos);
}

TEST(LineFormat, EscapeControlCharacters) {
  EXPECT_EQ(escape_control("a\nb\r\tc\x1b[31m"), "a\\nb\\r\\tc\\u{1b}[31m");
  EXPECT_EQ(escape_control("Jos\xC3\xA9"), "Jos\xC3\xA9");
}

// Text from outside (a response body, a frame, a file name) in a message or a field value cannot
// end the line or forge the next one, in the file copy or the coloured one.
TEST(LineFormat, ControlCharactersFromOutsideStayInsideTheirLine) {
  const std::string forged = "denied\n2026-03-15T08:09:11.000Z ERROR app: 1: forged\r\x1b[2K\x7f\x01";
  const std::string escaped =
      "denied\\n2026-03-15T08:09:11.000Z ERROR app: 1: forged\\r\\u{1b}[2K\\u{7f}\\u{1}";
  Event e{Level::Error,
          "app",
          7,
          "bridge said " + forged,
          {{"body", forged}},
          velto_time::Instant{1773562150, 0}};
  EXPECT_EQ(format_line(e, false, true),
            "2026-03-15T08:09:10.000Z ERROR app: 7: bridge said " + escaped + " body=" + escaped + "\n");
  const std::string coloured = format_line(e, true, false);
  EXPECT_EQ(std::count(coloured.begin(), coloured.end(), '\n'), 1);
  EXPECT_EQ(coloured.find('\r'), std::string::npos);
  EXPECT_NE(coloured.find("body\x1b[0m\x1b[2m=\x1b[0m" + escaped + "\n"), std::string::npos) << coloured;
  // Escaped once is escaped for good: a value escaped by its caller reads the same.
  EXPECT_EQ(escape_control(escape_control(forged)), escaped);
}

namespace {

velto_time::Instant day(int d) {
  return velto_time::Instant{velto_time::civil_to_unix(2026, 3, d, 12, 0, 0), 0};
}

void make_file(const fs::path& p, int mtime_offset) {
  velto_testing::write_file(p, "old\n");
  struct timespec times[2] = {{1'600'000'000 + mtime_offset, 0}, {1'600'000'000 + mtime_offset, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}

}  // namespace

TEST(DailyFileWriter, KeepsFourteenRemovingTheOldestByCreation) {
  velto_testing::TempDir dir;
  // Fifteen earlier days, created oldest first.
  std::vector<fs::path> old;
  for (int d = 1; d <= 15; ++d) {
    old.push_back(dir / DailyFileWriter::file_name("velto-app", "log", day(d)));
    make_file(old.back(), d);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  make_file(dir / "crashes.log", 0);
  make_file(dir / "velto-other.2026-03-01.log", 0);
  fs::create_directory(dir / "velto-app.2026-02-01.log");  // not a plain file

  auto w = DailyFileWriter::open(dir.path(), "velto-app", "log", 14, day(20));
  ASSERT_TRUE(w) << w.error().chain();
  (*w)->write_line("today\n", day(20));

  std::size_t count = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    std::string n = e.path().filename().string();
    if (e.is_regular_file() && n.starts_with("velto-app.") && n.ends_with(".log")) ++count;
  }
  EXPECT_EQ(count, 14u);
  EXPECT_FALSE(fs::exists(old[0]));
  EXPECT_FALSE(fs::exists(old[1]));
  EXPECT_TRUE(fs::exists(old[2]));
  EXPECT_TRUE(fs::exists(dir / "crashes.log"));
  EXPECT_TRUE(fs::exists(dir / "velto-other.2026-03-01.log"));
  EXPECT_TRUE(fs::is_directory(dir / "velto-app.2026-02-01.log"));
  EXPECT_EQ(velto_testing::read_file(dir / "velto-app.2026-03-20.log"), "today\n");
}

TEST(DailyFileWriter, AppendsToTheDaysFileAndRollsAtUtcMidnight) {
  velto_testing::TempDir dir;
  velto_testing::write_file(dir / "velto-app.2026-03-05.log", "earlier\n");
  velto_time::Instant before{velto_time::civil_to_unix(2026, 3, 5, 23, 59, 59), 999'000'000};
  auto w = DailyFileWriter::open(dir.path(), "velto-app", "log", 14, before);
  ASSERT_TRUE(w);
  (*w)->write_line("a\n", before);
  (*w)->write_line("b\n", before.plus(std::chrono::milliseconds(1)));
  EXPECT_EQ(velto_testing::read_file(dir / "velto-app.2026-03-05.log"), "earlier\na\n");
  EXPECT_EQ(velto_testing::read_file(dir / "velto-app.2026-03-06.log"), "b\n");
}

TEST(DailyFileWriter, UnopenableFolderIsAnError) {
  velto_testing::TempDir dir;
  velto_testing::write_file(dir / "file", "x");
  auto w = DailyFileWriter::open(dir / "file", "velto-app", "log", 14, day(1));
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().message().find("open "), std::string::npos);
}

namespace {

// Blocks every write until released, like a writer stuck on a full disk or a pipe.
class StalledWriter : public LineWriter {
 public:
  void write_line(std::string_view, const velto_time::Instant&) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return released_; });
    ++lines_;
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::size_t lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::size_t lines_ = 0;
};

}  // namespace

TEST(NonBlockingWriter, FloodNeitherBlocksNorLosesWhatFits) {
  auto stalled = std::make_unique<StalledWriter>();
  StalledWriter* out = stalled.get();
  auto w = NonBlockingWriter::start(std::move(stalled), 128'000);
  ASSERT_TRUE(w);
  std::size_t accepted = 0;
  for (int i = 0; i < 200'000; ++i)
    accepted += (*w)->push("line\n", velto_time::Instant{}) ? 1 : 0;
  // The writer is stuck, yet every push returned: the queue filled up (plus the batch the writer
  // took before it stalled) and the rest was dropped.
  EXPECT_GE(accepted, 128'000u);
  EXPECT_LT(accepted, 200'000u);
  EXPECT_EQ((*w)->stats().dropped, 200'000u - accepted);
  out->release();
  (*w)->shutdown();  // flushes what was queued
  EXPECT_EQ(out->lines(), accepted);
  EXPECT_EQ((*w)->stats().written, accepted);
}

TEST(Capture, SeesEventsWhateverTheFilter) {
  velto_log::testing::Capture cap;
  VLOG_DEBUG("qz_core::x", "value {}", 5);
  VLOG_FIELDS(Level::Warn, "qz_core::y", VLOG_FIELD_LIST(field("n", 3), field("s", "t")), "warned");
  auto events = cap.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "value 5");
  EXPECT_EQ(events[1].fields.size(), 2u);
  EXPECT_EQ(events[1].fields[0].value, "3");
  EXPECT_TRUE(cap.contains(Level::Warn, "warned"));
  EXPECT_EQ(cap.messages(Level::Debug, "qz_core::x").size(), 1u);
}
