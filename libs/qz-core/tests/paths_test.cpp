#include <gtest/gtest.h>

#include "qz_core/paths.hpp"
#include "velto_log/log.hpp"
#include "velto_testing/temp_dir.hpp"

using velto_testing::ScopedEnv;
namespace paths = qz_core::paths;

namespace {
constexpr const char* kWarning =
    "LOCALAPPDATA is unset — falling back to the working directory; clip playback may not resolve (asset "
    "scope is $LOCALDATA/Velto).";
}

TEST(Paths, BaseFolderChoice) {
  struct Case {
    std::optional<std::string> local, xdg, home;
    std::string expect;
  } cases[] = {
      {"/data/local", "/xdg", "/home/u", "/data/local"},
      {"/data/local/", std::nullopt, std::nullopt, "/data/local/"},  // kept unchanged
      {"", "/xdg", "/home/u", "/xdg"},
      {std::nullopt, "", "/home/u", "/home/u/.local/share"},
      {std::string("\xFF"), std::nullopt, "/home/u", "/home/u/.local/share"},  // not valid Unicode
  };
  for (const auto& c : cases) {
    ScopedEnv a("LOCALAPPDATA", c.local), b("XDG_DATA_HOME", c.xdg), h("HOME", c.home);
    EXPECT_EQ(paths::local_app_data(), c.expect);
    EXPECT_EQ(paths::app_data_dir(), std::filesystem::path(c.expect) / "Velto");
    EXPECT_EQ(paths::logs_dir(), std::filesystem::path(c.expect) / "Velto" / "logs");
  }
}

TEST(Paths, FallbackToWorkingFolderWarnsOnEveryCall) {
  ScopedEnv a("LOCALAPPDATA", ""), b("XDG_DATA_HOME", std::nullopt), h("HOME", std::nullopt);
  velto_log::testing::Capture cap;
  EXPECT_EQ(paths::local_app_data(), ".");
  EXPECT_EQ(paths::logs_dir(), std::filesystem::path(".") / "Velto" / "logs");
  auto warnings = cap.messages(velto_log::Level::Warn, "qz_core::paths");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], kWarning);
}

TEST(Paths, ChangesAreSeenByTheNextCall) {
  ScopedEnv a("LOCALAPPDATA", "/one");
  EXPECT_EQ(paths::app_data_dir(), "/one/Velto");
  ScopedEnv b("LOCALAPPDATA", "/two");
  EXPECT_EQ(paths::app_data_dir(), "/two/Velto");
}
