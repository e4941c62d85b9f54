#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "qz_core/logging.hpp"
#include "velto_base/thread.hpp"
#include "velto_log/log.hpp"
#include "velto_testing/temp_dir.hpp"

using velto_testing::ScopedEnv;
using velto_testing::TempDir;
namespace fs = std::filesystem;
namespace logging = qz_core::logging;

TEST(LoggingFilter, Precedence) {
  struct Case {
    std::optional<std::string> velto, spdlog;
    std::string expect;
  } cases[] = {
      {"warn", "trace", "warn"},
      {"", "trace", ""},  // set but empty still wins
      {std::nullopt, "trace", "trace"},
      {std::nullopt, std::nullopt, std::string(logging::kDefaultFilter)},
      {std::string("\xFF"), "debug", "debug"},  // not valid Unicode: skipped
  };
  for (const auto& c : cases) {
    ScopedEnv a("VELTO_LOG", c.velto), b("SPDLOG_LEVEL", c.spdlog);
    EXPECT_EQ(logging::filter_text(), c.expect);
  }
}

TEST(LoggingFilter, DefaultShowsVeltoDebugOnly) {
  auto f = velto_log::Filter::parse(logging::kDefaultFilter);
  EXPECT_TRUE(f.enabled(velto_log::Level::Debug, "qz_core::footage"));
  EXPECT_TRUE(f.enabled(velto_log::Level::Debug, "tradovate_frames"));
  EXPECT_FALSE(f.enabled(velto_log::Level::Debug, "other::x"));
  EXPECT_TRUE(f.enabled(velto_log::Level::Info, "other::x"));
  auto warn_only = velto_log::Filter::parse("warn");
  EXPECT_FALSE(warn_only.enabled(velto_log::Level::Info, "qz_core::footage"));
}

namespace {

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// The usual umask, whatever the test runner was given.
struct ScopedUmask {
  mode_t before = ::umask(022);
  ~ScopedUmask() { ::umask(before); }
};

}  // namespace

class LoggingInit : public ::testing::Test {
 protected:
  void SetUp() override { velto_log::testing::reset_installation(); }
  void TearDown() override { velto_log::testing::reset_installation(); }
};

TEST_F(LoggingInit, FileHasPlainStampedLinesAndStderrHasColours) {
  TempDir base;
  ScopedEnv a("LOCALAPPDATA", base.path().string()), b("VELTO_LOG", std::nullopt),
      c("SPDLOG_LEVEL", std::nullopt);
  ::testing::internal::CaptureStderr();
  {
    auto guard = logging::init("app");
    ASSERT_TRUE(guard.has_value());
    VLOG_DEBUG("qz_core::footage", "visible debug");
    VLOG_DEBUG("other::x", "hidden debug");
  }  // dropping the guard flushes the file
  std::string err = ::testing::internal::GetCapturedStderr();

  fs::path logs = base / "Velto" / "logs";
  std::string name = "velto-app." + velto_time::format_utc(velto_time::Instant::now(), "%Y-%m-%d") + ".log";
  std::string file = velto_testing::read_file(logs / name);
  EXPECT_EQ(file.find('\x1b'), std::string::npos);
  std::regex first(
      R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z  INFO qz_core::logging: \d+: Velto logging initialized component=app dir=.*/Velto/logs\n)");
  EXPECT_TRUE(std::regex_search(file, first)) << file;
  EXPECT_NE(file.find("visible debug"), std::string::npos);
  EXPECT_EQ(file.find("hidden debug"), std::string::npos);

  EXPECT_NE(err.find("\x1b["), std::string::npos);
  EXPECT_NE(err.find("Velto logging initialized"), std::string::npos);
  EXPECT_NE(err.find("visible debug"), std::string::npos);
}

TEST_F(LoggingInit, TheDataFolderAndTheLogsAreTheUsersAlone) {
  TempDir base;
  ScopedUmask umask;
  ScopedEnv a("LOCALAPPDATA", (base / "share").string());
  ::testing::internal::CaptureStderr();
  {
    auto guard = logging::init("app");
    ASSERT_TRUE(guard.has_value());
  }
  ::testing::internal::GetCapturedStderr();
  const fs::path data = base / "share" / "Velto";
  EXPECT_EQ(mode_of(base / "share"), 0700u);
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "logs"), 0700u);
  for (const auto& e : fs::directory_iterator(data / "logs"))
    EXPECT_EQ(mode_of(e.path()), 0600u) << e.path();
}

TEST_F(LoggingInit, UncreatableFolderFallsBackToStderr) {
  TempDir base;
  velto_testing::write_file(base / "not-a-folder", "x");
  ScopedEnv a("LOCALAPPDATA", (base / "not-a-folder").string());
  velto_log::testing::Capture cap;
  ::testing::internal::CaptureStderr();
  auto guard = logging::init("app");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(guard.has_value());
  EXPECT_NE(err.find("logging: could not create "), std::string::npos) << err;
  EXPECT_NE(err.find("; logging to stderr only\n"), std::string::npos);
  EXPECT_NE(err.find("logging: file appender init failed ("), std::string::npos) << err;
  EXPECT_TRUE(cap.contains(velto_log::Level::Warn, "file logging unavailable; stderr only"));
  EXPECT_TRUE(velto_log::installed());
}

TEST_F(LoggingInit, SecondInstallKeepsTheFirst) {
  TempDir base;
  ScopedEnv a("LOCALAPPDATA", base.path().string()), b("VELTO_LOG", "error");
  auto g1 = logging::init("app");
  ScopedEnv c("VELTO_LOG", "trace");
  auto g2 = logging::init("app");  // the earlier sink stays in force
  EXPECT_FALSE(velto_log::enabled(velto_log::Level::Warn, "qz_core::x"));
}

namespace {

std::string run_panicking_thread(std::function<void()> body) {
  auto t = velto_base::spawn_thread({}, std::move(body));
  EXPECT_TRUE(t);
  t->join();
  return {};
}

}  // namespace

TEST(CrashLog, BlockLayoutForUnnamedThreadAndNonStringPayload) {
  TempDir base;
  ScopedEnv a("LOCALAPPDATA", base.path().string());
  fs::path logs = base / "Velto" / "logs";
  logging::set_panic_hook("app", logs);
  ::testing::internal::CaptureStderr();
  run_panicking_thread([] { velto_base::panic("bad value 7"); });
  run_panicking_thread([] { velto_base::panic_non_string(); });
  ::testing::internal::GetCapturedStderr();

  std::string text = velto_testing::read_file(logs / "crashes.log");
  std::regex block(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \[app\] thread '<unnamed>' panicked at [^\n]*logging_test\.cpp:\d+:\d+: bad value 7\n)");
  EXPECT_TRUE(std::regex_search(text, block)) << text;
  EXPECT_NE(text.find("panicked at "), std::string::npos);
  EXPECT_NE(text.find(": <non-string panic payload>\n"), std::string::npos);
  // Each block ends with a line break and an empty line.
  EXPECT_TRUE(text.ends_with("\n\n"));
  std::size_t blocks = 0;
  for (std::size_t p = text.find("] thread '"); p != std::string::npos; p = text.find("] thread '", p + 1))
    ++blocks;
  EXPECT_EQ(blocks, 2u);
}

TEST(CrashLog, RecreatesADeletedLogsFolder) {
  TempDir base;
  ScopedUmask umask;
  fs::path logs = base / "logs";
  logging::set_panic_hook("app", logs);
  ::testing::internal::CaptureStderr();
  run_panicking_thread([] { velto_base::panic("first"); });
  fs::remove_all(logs);
  run_panicking_thread([] { velto_base::panic("second"); });
  ::testing::internal::GetCapturedStderr();
  std::string text = velto_testing::read_file(logs / "crashes.log");
  EXPECT_EQ(text.find("first"), std::string::npos);
  EXPECT_NE(text.find("second"), std::string::npos);
  EXPECT_EQ(mode_of(logs), 0700u);
  EXPECT_EQ(mode_of(logs / "crashes.log"), 0600u);
}

TEST(CrashLog, OnlyTheFirstInstallCounts) {
  TempDir base;
  ScopedEnv a("LOCALAPPDATA", base.path().string());
  logging::install_panic_hook("app");
  logging::install_panic_hook("x");
  ::testing::internal::CaptureStderr();
  run_panicking_thread([] { velto_base::panic("once"); });
  std::string err = ::testing::internal::GetCapturedStderr();
  std::string text = velto_testing::read_file(base / "Velto" / "logs" / "crashes.log");
  EXPECT_NE(text.find("[app] thread"), std::string::npos);
  EXPECT_EQ(text.find("[x]"), std::string::npos);
  std::size_t blocks = 0;
  for (std::size_t p = text.find("] thread '"); p != std::string::npos; p = text.find("] thread '", p + 1))
    ++blocks;
  EXPECT_EQ(blocks, 1u);
  // The platform's default hook still ran after ours.
  EXPECT_NE(err.find("thread '<unnamed>' panicked at"), std::string::npos);
}
