#include "app/run_state.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "app/build_info.hpp"
#include "velto_testing/temp_dir.hpp"

namespace {
namespace fs = std::filesystem;
using velto_testing::read_file;
using velto_testing::TempDir;
using velto_testing::write_file;

TEST(RunState, FirstRunHasNothingToReport) {
  TempDir dir;
  const app::RunFiles files{dir / "Velto"};
  EXPECT_EQ(app::check_previous_run(files), app::PreviousRun{});
}

TEST(RunState, WrittenDirtyThenMarkedCleanKeepingTheRest) {
  TempDir dir;
  const app::RunFiles files{dir / "Velto"};
  app::write_run_state(files, "1.2.3");
  const std::string dirty = read_file(files.run_state());
  const std::string prefix = "{\"clean\":false,\"pid\":" + std::to_string(::getpid()) + ",\"started_at\":\"";
  ASSERT_TRUE(dirty.starts_with(prefix)) << dirty;
  EXPECT_TRUE(dirty.ends_with("\",\"version\":\"1.2.3\"}")) << dirty;

  app::mark_clean_exit(files);
  EXPECT_EQ(read_file(files.run_state()),
            "{\"clean\":true" + dirty.substr(std::string("{\"clean\":false").size()));
}

TEST(RunState, PreviousRunFromTheRunStateAndTheCrashesFolder) {
  struct Case {
    const char* name;
    std::string run_state;  // empty: no file
    std::vector<std::string> crash_files;
    bool unclean;
    std::optional<std::string> version;
    std::size_t metas, dumps;
  } cases[] = {
      {"dirty, no crashes",
       R"({"clean":false,"pid":7,"started_at":"t","version":"0.9"})",
       {},
       true,
       "0.9",
       0,
       0},
      {"clean with a crash record",
       R"({"clean":true,"pid":7,"started_at":"t","version":"0.9"})",
       {"crash-1.json"},
       true,
       "0.9",
       1,
       0},
      {"other letter case and further extensions count for nothing",
       R"({"clean":true,"pid":7,"started_at":"t","version":"1"})",
       {"a.JSON", "b.Dmp", "c.dmp.gz", "noext"},
       false,
       "1",
       0,
       0},
      {"invalid run-state, one minidump", "{not json", {"crash-2.dmp"}, true, std::nullopt, 0, 1},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const app::RunFiles files{dir / "Velto"};
    fs::create_directories(files.crashes());
    if (!c.run_state.empty()) write_file(files.run_state(), c.run_state);
    for (const auto& f : c.crash_files)
      write_file(files.crashes() / f, "{}");
    const auto previous = app::check_previous_run(files);
    EXPECT_EQ(previous.unclean, c.unclean) << c.name;
    EXPECT_EQ(previous.previous_version, c.version) << c.name;
    EXPECT_EQ(previous.crash_metas.size(), c.metas) << c.name;
    EXPECT_EQ(previous.minidumps.size(), c.dumps) << c.name;
    // The old run-state is marked clean when it parses, and left alone when it does not.
    if (c.run_state.starts_with("{\"clean\"")) {
      EXPECT_TRUE(read_file(files.run_state()).starts_with("{\"clean\":true,")) << c.name;
    } else if (!c.run_state.empty()) {
      EXPECT_EQ(read_file(files.run_state()), c.run_state) << c.name;
    }
  }
}

TEST(RunState, CrashVersionKeepsTheFirstValue) {
  app::set_crash_version("0.0.61");
  app::set_crash_version("9.9.9");
  EXPECT_EQ(app::crash_version(), "0.0.61");
}

TEST(BuildInfo, CommitText) {
  struct Case {
    const char *commit, *dirty, *expect;
  } cases[] = {
      {"0123456789ab", "0", "0123456789ab"},
      {" 0123456789ab\n", " 0 ", "0123456789ab"},
      {"0123456789ab", "1", "0123456789ab-dirty"},
      {"", "1", "unknown-dirty"},
      {"  ", "0", "unknown"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(app::build_info::version_string(c.commit, c.dirty), c.expect) << c.commit << "/" << c.dirty;
}

}  // namespace
