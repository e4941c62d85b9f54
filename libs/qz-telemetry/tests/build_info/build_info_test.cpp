#include "qz_telemetry/build_info/build_info.hpp"

#include <gtest/gtest.h>

using namespace qz_telemetry::build_info;

TEST(BuildInfo, StampsGiveCommitAndDirty) {
  struct Case {
    const char* commit;
    const char* dirty;
    const char* expect_commit;
    bool expect_dirty;
    const char* expect_version_string;
  } cases[] = {
      {"abc123def456", "0", "abc123def456", false, "abc123def456"},
      {" abc123def456\n", " 0\t", "abc123def456", false, "abc123def456"},
      {"abc123def456", "1", "abc123def456", true, "abc123def456-dirty"},
      {"abc123def456", "", "abc123def456", true, "abc123def456-dirty"},
      {"abc123def456", "00", "abc123def456", true, "abc123def456-dirty"},
      {"", "0", "unknown", false, "unknown"},
      {" \t ", "1", "unknown", true, "unknown-dirty"},
  };
  for (const auto& c : cases) {
    BuildInfo info = from_stamps("0.1.0", c.commit, c.dirty);
    EXPECT_EQ(info, (BuildInfo{"0.1.0", c.expect_commit, c.expect_dirty})) << c.commit << "|" << c.dirty;
    EXPECT_EQ(version_string(info), c.expect_version_string);
  }
}

TEST(BuildInfo, CompactKeysInOrder) {
  EXPECT_EQ(to_json(from_stamps("0.0.61", "abc123def456", "0")),
            R"({"version":"0.0.61","commit":"abc123def456","dirty":false})");
}

TEST(BuildInfo, ThisBuildHasAVersionAndACommitText) {
  BuildInfo info = current();
  EXPECT_FALSE(info.version.empty());
  EXPECT_FALSE(info.commit.empty());
  EXPECT_EQ(version_string(), version_string(info));
}
