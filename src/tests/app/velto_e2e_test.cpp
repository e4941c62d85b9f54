// The desktop program started as a user would, beside a private display, session bus and tray
// host: logs, run-state, the main window with the page, a second launch, the hotkey, closing to
// the tray and quitting from its menu.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <regex>

#include "bus_support.hpp"
#include "shell/icon/png.hpp"
#include "velto_start.hpp"
#include "velto_testing/temp_dir.hpp"
#include "x_window.hpp"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app_test::logs;
using app_test::VeltoProcess;
using shell_test::pump_until;
using shell_test::run_pumping;
using shell_test::sh;

// run-state.json: clean, pid, started_at and version in that order, on one line.
const std::regex kRunStateLine(
    R"(\{"clean":(true|false),"pid":(\d+),"started_at":"[^"]+","version":"[^"]+"\})");

TEST(Velto, StartsShowsThePageHandsOverHidesToTheTrayAndQuitsClean) {
  SHELL_REQUIRE_SERVICES();
  velto_testing::TempDir tmp;
  shell_test::TrayDesktop desktop(tmp / "tray-items");
  ASSERT_TRUE(desktop.ready());

  const fs::path data = tmp / "Velto";
  VeltoProcess app(tmp.path());
  const auto log_holds = [&](const std::string& text, std::chrono::milliseconds t = 20s) {
    return pump_until([&] { return logs(data / "logs").find(text) != std::string::npos; }, t);
  };
  ASSERT_TRUE(log_holds("Velto logging initialized"));
  ASSERT_TRUE(log_holds("Velto app starting"));
  EXPECT_TRUE(
      std::regex_search(logs(data / "logs"), std::regex(R"(Velto app starting.*version=\S+.*commit=\S+)")))
      << logs(data / "logs");
  // One compact line, no line end, naming this process.
  std::smatch m;
  const std::string run_state = velto_testing::read_file(data / "run-state.json");
  ASSERT_TRUE(std::regex_match(run_state, m, kRunStateLine)) << run_state;
  EXPECT_EQ(m[1], "false");
  EXPECT_EQ(m[2], app.pid());
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The main window is mapped at least 1200 x 760 and shows the page from velto://, whose
  // commands reached the program.
  const auto found = sh("xdotool search --sync --onlyvisible --name '^Velto$' | head -1");
  ASSERT_NE(found, "failed");
  const unsigned long window = std::stoul(found);
  const auto geometry = sh("xdotool getwindowgeometry " + std::to_string(window));
  ASSERT_TRUE(std::regex_search(geometry, m, std::regex(R"(Geometry: (\d+)x(\d+))"))) << geometry;
  EXPECT_GE(std::stoi(m[1]), 1200);
  EXPECT_GE(std::stoi(m[2]), 760);
  EXPECT_TRUE(log_holds("page: loaded velto://app/"));
  EXPECT_TRUE(log_holds("command: recording_active"));
  EXPECT_TRUE(log_holds("command: list_trades"));

  // The screenshot, once the page has painted its background.
  shell_test::pump_for(4000ms);
  const auto shot = shell_test::shot_dir() / "velto-main-window.png";
  bool painted = false;
  for (int attempt = 0; attempt < 40 && !painted; ++attempt) {
    auto image = app_test::grab_window(window);
    // The default theme's background shows somewhere once the page has painted.
    if (image) {
      for (std::size_t at = 0; at + 3 < image->rgba.size() && !painted; at += 4)
        painted = image->rgba[at] == 0x12 && image->rgba[at + 1] == 0x14 && image->rgba[at + 2] == 0x17;
    }
    if (painted) {
      ASSERT_TRUE(shell::icon::write_png(*image, shot));
    }
    if (!painted) shell_test::pump_for(250ms);
  }
  EXPECT_TRUE(painted);

  // Telemetry started its session and its heartbeat; without a build token nothing leaves the
  // machine, and the setup says so for reports and events.
  EXPECT_TRUE(pump_until([&] {
    const auto spool = velto_testing::read_file(data / "telemetry" / "spool.jsonl");
    return spool.find(R"({"event":"app_session_started")") != std::string::npos &&
           spool.find(R"({"event":"app_heartbeat","props":{"recording_active":false})") != std::string::npos;
  })) << velto_testing::read_file(data / "telemetry" / "spool.jsonl");
  EXPECT_TRUE(log_holds("diagnostics: uploads disabled (no build token compiled in)"));
  EXPECT_TRUE(log_holds("telemetry: no build token; events spool locally only (dev build)"));

  // The local API published its endpoint, readable by the user alone.
  EXPECT_TRUE(pump_until([&] { return fs::exists(data / "sidecar.json"); }));
  ASSERT_EQ(::stat((data / "sidecar.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(fs::is_directory(data / "clips"));

  // The tray icon registered with the StatusNotifier watcher.
  const auto item = desktop.item();
  ASSERT_TRUE(item) << logs(data / "logs");

  // A second launch hands over to the first and ends with 0.
  {
    VeltoProcess second(tmp.path());
    EXPECT_EQ(second.wait_exit(), 0);
  }
  EXPECT_TRUE(log_holds("single-instance: second launch attempted; focusing existing window"));

  // The marker hotkey reaches the marker body, which warns the page that nothing records.
  ASSERT_EQ(sh("xdotool key ctrl+shift+t && echo pressed"), "pressed\n");
  EXPECT_TRUE(log_holds(
      R"(event: recording://warning {"kind":"source-lost","detail":"Not recording — nothing to mark."})"));

  // Closing the window hides it; the program stays and saves the geometry.
  ASSERT_TRUE(app_test::send_delete_window(window));
  EXPECT_TRUE(pump_until([&] { return sh("xdotool search --onlyvisible --name '^Velto$'") == "failed"; }));
  EXPECT_TRUE(pump_until([&] { return fs::exists(data / ".window-state.json"); }));
  EXPECT_FALSE(app.wait_exit(1s).has_value());

  // "Quit" in the tray menu ends the program with 0 and marks the run clean.
  const auto& [service, path] = *item;
  auto menu = run_pumping({"gdbus", "call", "--session", "--dest", service, "--object-path", path, "--method",
                           "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", "Menu"});
  ASSERT_TRUE(menu);
  ASSERT_TRUE(std::regex_search(*menu, m, std::regex("objectpath '([^']*)'")));
  const std::string menu_path = m[1];
  auto layout = run_pumping({"gdbus", "call", "--session", "--dest", service, "--object-path", menu_path,
                             "--method", "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]"});
  ASSERT_TRUE(layout);
  EXPECT_TRUE(std::regex_search(*layout, std::regex(R"('label': <'Open Velto'>[\s\S]*'label': <'Quit'>)")))
      << *layout;
  ASSERT_TRUE(std::regex_search(*layout, m, std::regex(R"(\((\d+), \{[^}]*'label': <'Quit'>)"))) << *layout;
  run_pumping({"gdbus", "call", "--session", "--dest", service, "--object-path", menu_path, "--method",
               "com.canonical.dbusmenu.Event", m[1].str(), "clicked", "<int32 0>", "0"});
  EXPECT_EQ(app.wait_exit(), 0);
  EXPECT_TRUE(log_holds("recording watchdog: stopped"));
  const std::string quit_state = velto_testing::read_file(data / "run-state.json");
  ASSERT_TRUE(std::regex_match(quit_state, m, kRunStateLine)) << quit_state;
  EXPECT_EQ(m[1], "true");
  EXPECT_EQ(quit_state.substr(std::string(R"({"clean":true)").size()),
            run_state.substr(std::string(R"({"clean":false)").size()))
      << "only the flag changes";
}

// A run killed without warning leaves its run-state unclean for the next start, which takes over
// (the single-instance claim of the dead one included) and writes its own.
TEST(Velto, AKilledRunStaysUncleanAndTheNextStartWritesItsOwn) {
  SHELL_REQUIRE_SERVICES();
  velto_testing::TempDir tmp;
  shell_test::TrayDesktop desktop(tmp / "tray-items");
  ASSERT_TRUE(desktop.ready());
  const fs::path data = tmp / "Velto";
  const auto state_of = [&] {
    std::smatch m;
    const std::string text = velto_testing::read_file(data / "run-state.json");
    if (!std::regex_match(text, m, kRunStateLine))
      return std::pair<std::string, std::string>{"unreadable", text};
    return std::pair<std::string, std::string>{m[1], m[2]};
  };
  std::string killed_pid;
  {
    VeltoProcess app(tmp.path());
    ASSERT_TRUE(
        pump_until([&] { return logs(data / "logs").find("page: loaded") != std::string::npos; }, 90s));
    killed_pid = app.pid();
    EXPECT_EQ(state_of(), std::make_pair(std::string("false"), killed_pid));
    app.send_signal(SIGKILL);
    EXPECT_EQ(app.wait_exit(), -1);
    EXPECT_EQ(state_of(), std::make_pair(std::string("false"), killed_pid));
  }
  VeltoProcess next(tmp.path());
  const std::string next_pid = next.pid();  // gone once it has exited
  ASSERT_TRUE(pump_until([&] { return state_of().second == next_pid; }, 60s)) << state_of().second;
  EXPECT_NE(next_pid, killed_pid);
  EXPECT_EQ(state_of().first, "false");
  ASSERT_TRUE(pump_until([&] { return app_test::page_loads(data) >= 2; }, 90s));
  next.send_signal(SIGINT);
  EXPECT_EQ(next.wait_exit(), 0);
  EXPECT_EQ(state_of(), std::make_pair(std::string("true"), next_pid));
}

// Interrupt is an exit request; terminate and hang-up end the session first.
TEST(Velto, SignalsEndTheRunInOrder) {
  SHELL_REQUIRE_SERVICES();
  for (int signal : {SIGINT, SIGTERM}) {
    velto_testing::TempDir tmp;
    // A tray host as a desktop has one: without it the tray library's fallback is what runs.
    shell_test::TrayDesktop desktop(tmp / "tray-items");
    ASSERT_TRUE(desktop.ready());
    VeltoProcess app(tmp.path());
    const fs::path data = tmp / "Velto";
    // The whole page, under a sanitizer on a loaded machine, may take a while.
    ASSERT_TRUE(
        pump_until([&] { return logs(data / "logs").find("page: loaded") != std::string::npos; }, 90s));
    app.send_signal(signal);
    EXPECT_EQ(app.wait_exit(), 0) << signal;
    EXPECT_NE(velto_testing::read_file(data / "run-state.json").find(R"("clean":true)"), std::string::npos);
    EXPECT_EQ(logs(data / "logs").find("session end: clean-exit marker written") != std::string::npos,
              signal == SIGTERM);
  }
}

}  // namespace
