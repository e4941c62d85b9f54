#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "qz_report/run_state/run_state.hpp"
#include "support/data_root.hpp"

namespace fs = std::filesystem;
using namespace qz_report::run_state;
using report_testing::DataRoot;
using velto_testing::read_file;
using velto_testing::write_file;

TEST(RunState, CompactTextInFieldOrder) {
  EXPECT_EQ(
      to_json(RunState{false, 4242, "2025-03-04T05:06:07.123456+00:00", "0.0.61"}),
      R"({"clean":false,"pid":4242,"started_at":"2025-03-04T05:06:07.123456+00:00","version":"0.0.61"})");
}

TEST(RunState, WrittenAtStartAndMarkedCleanAtTheEnd) {
  DataRoot data;
  write_run_state("1.2.3");
  const std::string text = read_file(data / "run-state.json");
  EXPECT_THAT(text, testing::MatchesRegex(
                        R"(\{"clean":false,"pid":[0-9]+,"started_at":"[^"]+\+00:00","version":"1\.2\.3"\})"));
  auto state = run_state_from_json(text);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->pid, static_cast<std::uint32_t>(::getpid()));

  mark_clean_exit();
  auto clean = run_state_from_json(read_file(data / "run-state.json"));
  ASSERT_TRUE(clean);
  EXPECT_TRUE(clean->clean);
  EXPECT_EQ(clean->started_at, state->started_at);
  EXPECT_EQ(read_file(data / "run-state.json").find('\n'), std::string::npos);
}

TEST(RunState, UnreadableFilesAreLeftAlone) {
  DataRoot data;
  mark_clean_exit();  // no file: nothing happens
  EXPECT_FALSE(fs::exists(data / "run-state.json"));
  for (const char* text : {"{not json", R"({"clean":false,"pid":1,"started_at":"x"})",
                           R"({"clean":false,"pid":1,"started_at":"x","version":"1"} trailing)"}) {
    write_file(data / "run-state.json", text);
    mark_clean_exit();
    EXPECT_EQ(read_file(data / "run-state.json"), text);
  }
  // Blank space after the object reads.
  write_file(data / "run-state.json",
             "{\"clean\":false,\"pid\":1,\"started_at\":\"x\",\"version\":\"1\"}\n ");
  mark_clean_exit();
  EXPECT_EQ(read_file(data / "run-state.json"), R"({"clean":true,"pid":1,"started_at":"x","version":"1"})");
}

TEST(PreviousRunCheck, Table) {
  struct Case {
    const char* name;
    std::optional<std::string> run_state;
    std::vector<std::string> crash_files;
    bool unclean;
    std::optional<std::string> version;
    std::size_t metas;
    std::size_t dumps;
  } cases[] = {
      {"first run", std::nullopt, {}, false, std::nullopt, 0, 0},
      {"killed run", R"({"clean":false,"pid":1,"started_at":"t","version":"0.9"})", {}, true, "0.9", 0, 0},
      {"clean run", R"({"clean":true,"pid":1,"started_at":"t","version":"0.9"})", {}, false, "0.9", 0, 0},
      {"clean run with a record",
       R"({"clean":true,"pid":1,"started_at":"t","version":"0.9"})",
       {"crash-a.json"},
       true,
       "0.9",
       1,
       0},
      {"other names pass",
       R"({"clean":true,"pid":1,"started_at":"t","version":"0.9"})",
       {"a.JSON", "b.dmp.gz", "c.DMP", "notes.txt", "d"},
       false,
       "0.9",
       0,
       0},
      {"dump only, bad run state", "garbage", {"x.dmp"}, true, std::nullopt, 0, 1},
  };
  for (const auto& c : cases) {
    DataRoot data;
    if (c.run_state) write_file(data / "run-state.json", *c.run_state);
    for (const auto& f : c.crash_files)
      write_file(data / "crashes" / f, "{}");
    PreviousRun prev = check_previous_run();
    EXPECT_EQ(prev.unclean, c.unclean) << c.name;
    EXPECT_EQ(prev.previous_version, c.version) << c.name;
    EXPECT_EQ(prev.crash_metas.size(), c.metas) << c.name;
    EXPECT_EQ(prev.minidumps.size(), c.dumps) << c.name;
    if (c.run_state && c.version) {
      // The old file is marked clean before start-up writes the new one.
      EXPECT_TRUE(run_state_from_json(read_file(data / "run-state.json"))->clean) << c.name;
    }
  }
}

TEST(PreviousRunCheck, RemovingCrashFilesIgnoresWhatIsGone) {
  DataRoot data;
  write_file(data / "crashes" / "a.json", "{}");
  write_file(data / "crashes" / "b.dmp", "MDMP");
  write_file(data / "crashes" / "later.json", "{}");
  PreviousRun prev;
  prev.crash_metas = {data / "crashes" / "a.json", data / "crashes" / "missing.json"};
  prev.minidumps = {data / "crashes" / "b.dmp"};
  remove_crash_files(prev);
  remove_crash_files(prev);
  EXPECT_FALSE(fs::exists(data / "crashes" / "a.json"));
  EXPECT_FALSE(fs::exists(data / "crashes" / "b.dmp"));
  EXPECT_TRUE(fs::exists(data / "crashes" / "later.json"));
}
