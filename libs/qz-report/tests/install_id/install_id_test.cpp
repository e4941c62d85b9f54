#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qz_report/install_id/install_id.hpp"
#include "support/data_root.hpp"
#include "velto_base/uuid.hpp"

namespace fs = std::filesystem;
using namespace qz_report::install_id;
using report_testing::DataRoot;
using velto_testing::read_file;
using velto_testing::write_file;

TEST(InstallId, FileForms) {
  const std::string id = "8f14e45f-ceea-467f-a0e6-1c1e1f0c2b7e";
  struct Case {
    std::string content;
    bool kept;
  } cases[] = {
      {id, true},
      {id + "\n", true},
      {"  \t" + id + "\r\n", true},
      {"{" + id + "}", true},
      {"urn:uuid:" + id, true},
      {"8f14e45fceea467fa0e61c1e1f0c2b7e", true},
      {"8F14E45F-CEEA-467F-A0E6-1C1E1F0C2B7E", true},
      {"", false},
      {"not an id", false},
      {"8f14e45f-ceea-467f-a0e6-1c1e1f0c2b7", false},
      {"8f14e45fceea-467f-a0e6-1c1e1f0c2b7e-", false},
      {"{" + id, false},
      {"URN:UUID:" + id, false},
  };
  for (const auto& c : cases) {
    DataRoot data;
    write_file(data / "install-id", c.content);
    std::string got = install_id();
    EXPECT_TRUE(velto_base::is_uuid_v4(got) || got == id) << c.content;
    if (c.kept) {
      EXPECT_EQ(got, id) << c.content;
      EXPECT_EQ(read_file(data / "install-id"), c.content) << "a readable file is not rewritten";
    } else {
      EXPECT_NE(got, id) << c.content;
      EXPECT_EQ(read_file(data / "install-id"), got) << c.content;
    }
    EXPECT_EQ(install_id(), got) << "stable while the file stays";
  }
}

TEST(InstallId, MadeOnFirstUseInLowerCaseWithoutLineEnd) {
  DataRoot data;
  std::string id = install_id();
  EXPECT_TRUE(velto_base::is_uuid_v4(id));
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(read_file(data / "install-id"), id);
}

TEST(InstallId, AnUnwritableDataFolderGivesANewIdEachTime) {
  velto_testing::TempDir base;
  write_file(base / "file", "x");
  velto_testing::ScopedEnv env("LOCALAPPDATA", (base / "file").string());  // the path runs through a file
  std::string a = install_id();
  std::string b = install_id();
  EXPECT_TRUE(velto_base::is_uuid_v4(a));
  EXPECT_TRUE(velto_base::is_uuid_v4(b));
  EXPECT_NE(a, b);
}
