#include <gtest/gtest.h>

#include "bus_support.hpp"
#include "shell/notice/notice.hpp"

namespace {

TEST(Notices, ReachTheNotificationDaemon) {
  SHELL_REQUIRE_SERVICES();
  shell_test::PrivateBus bus;  // dunst starts on it when the first notice arrives
  {
    auto notifier = shell::notice::open_notifier();
    ASSERT_TRUE(notifier);
    (*notifier)->show(
        "Recording disk is low",
        "150 MB free on the recording disk. Velto prunes old footage automatically, but check space.");
    (*notifier)->show("Velto stopped recording",
                      "Recording stopped unexpectedly. Restart it from the Record tab.");
  }  // the notifier sends what it queued before it goes
  std::optional<std::string> history;
  ASSERT_TRUE(shell_test::pump_until([&] {
    history = shell_test::run_pumping({"dunstctl", "history"});
    return history && history->find("Velto stopped recording") != std::string::npos;
  }));
  EXPECT_NE(history->find("Recording disk is low"), std::string::npos);
  EXPECT_NE(history->find("150 MB free on the recording disk."), std::string::npos);
  EXPECT_NE(history->find("\"Velto\""), std::string::npos);  // the application name
  shell_test::run_pumping({"dunstctl", "close-all"});
}

}  // namespace
