#include <gtest/gtest.h>

#include <fstream>

#include "bus_support.hpp"
#include "shell/opener/opener.hpp"
#include "velto_testing/temp_dir.hpp"

namespace {
namespace op = shell::opener;

TEST(OpenerScope, OpensOnlyMailTelephoneAndWebAddresses) {
  const struct {
    const char* url;
    bool allowed;
  } cases[] = {
      {"mailto:support@example.com", true},
      {"tel:+15551234", true},
      {"http://example.com", true},
      {"https://example.com/a/b?c=d&e#frag", true},
      {"https://", true},
      {"HTTPS://example.com", false},
      {"file:///etc/passwd", false},
      {"ftp://example.com/x", false},
      {"javascript:alert(1)", false},
      {" https://example.com", false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(op::url_allowed(c.url), c.allowed) << c.url;
}

// A desktop of the test's own: a "file manager" and "browser" that write down what they got.
struct FakeDesktop {
  velto_testing::TempDir tmp;
  std::filesystem::path launched = tmp / "launched";
  FakeDesktop() {
    const auto apps = tmp / "data" / "applications";
    velto_testing::write_file(
        apps / "velto-fake-handler.desktop",
        "[Desktop Entry]\nType=Application\nName=Fake\nExec=/bin/sh -c 'echo \"$0\" >> " + launched.string() +
            "' %u\nMimeType=inode/directory;x-scheme-handler/https;\n");
    velto_testing::write_file(tmp / "config" / "mimeapps.list",
                              "[Default Applications]\ninode/directory=velto-fake-handler.desktop\n"
                              "x-scheme-handler/https=velto-fake-handler.desktop\n");
    ::setenv("XDG_DATA_HOME", (tmp / "data").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (tmp / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (tmp / "config").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (tmp / "config").c_str(), 1);
  }
  std::string lines() {
    shell_test::pump_until([&] { return std::filesystem::exists(launched); }, std::chrono::seconds(10));
    shell_test::pump_for(std::chrono::milliseconds(200));
    return std::filesystem::exists(launched) ? velto_testing::read_file(launched) : "";
  }
};

TEST(Opener, RevealsThroughTheFileManagerService) {
  SHELL_REQUIRE_SERVICES();
  shell_test::PrivateBus bus;
  FakeDesktop desktop;
  const auto calls = desktop.tmp / "fm-calls";
  shell_test::Background fm(
      {"/usr/bin/python3", shell_test::tests_dir() + "/support/fake_file_manager.py", calls.string()});
  ASSERT_TRUE(shell_test::pump_until([&] { return std::filesystem::exists(calls.string() + ".ready"); }));
  velto_testing::write_file(desktop.tmp / "clips" / "t 1" / "main.mp4", "x");
  auto opener = op::open_opener();
  ASSERT_TRUE(opener);
  ASSERT_TRUE((*opener)->reveal(desktop.tmp / "clips" / "t 1" / "main.mp4"));
  ASSERT_TRUE((*opener)->reveal(desktop.tmp / "clips"));
  EXPECT_EQ(velto_testing::read_file(calls),
            "ShowItems file://" + (desktop.tmp / "clips" / "t%201" / "main.mp4").string() +
                "\nShowFolders file://" + (desktop.tmp / "clips").string() + "\n");
  EXPECT_FALSE(std::filesystem::exists(desktop.launched));
  auto missing = (*opener)->reveal(desktop.tmp / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "cannot reveal " + (desktop.tmp / "nope").string() + ": it does not exist");
}

TEST(Opener, WithoutAFileManagerServiceOpensTheFolderNeverTheItem) {
  SHELL_REQUIRE_SERVICES();
  shell_test::PrivateBus bus;  // no FileManager1 on it
  FakeDesktop desktop;
  velto_testing::write_file(desktop.tmp / "clips" / "t1" / "run-me.sh", "#!/bin/sh\n");
  auto opener = op::open_opener();
  ASSERT_TRUE(opener);
  ASSERT_TRUE((*opener)->reveal(desktop.tmp / "clips" / "t1" / "run-me.sh"));
  EXPECT_EQ(desktop.lines(),
            (desktop.tmp / "clips" / "t1").string() + "\n");  // a local folder comes as its path
}

TEST(Opener, OpensAllowedAddressesWithTheDefaultHandler) {
  SHELL_REQUIRE_SERVICES();
  shell_test::PrivateBus bus;
  FakeDesktop desktop;
  auto opener = op::open_opener();
  ASSERT_TRUE(opener);
  auto refused = (*opener)->open_url("file:///etc/passwd");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Not allowed to open url file:///etc/passwd");
  ASSERT_TRUE((*opener)->open_url("https://example.com/guide?x=1#part"));
  EXPECT_EQ(desktop.lines(), "https://example.com/guide?x=1#part\n");
}

}  // namespace
