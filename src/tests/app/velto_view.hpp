#pragma once

// The real program in its own WebKitGTK view on one data folder, driven by page script: the
// fixture of the view tests, shared by their files (one fixture type for the one test suite).

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bus_support.hpp"
#include "page_script.hpp"
#include "shell/icon/png.hpp"
#include "velto_start.hpp"
#include "velto_testing/bus_daemon.hpp"
#include "velto_testing/temp_dir.hpp"
#include "x_window.hpp"

namespace app_test {

using namespace std::chrono_literals;

// The X id of the mapped main window, 0 while there is none; with `wait`, once it is mapped.
inline unsigned long main_window_id(bool wait = false) {
  const auto found = shell_test::sh(std::string("xdotool search ") + (wait ? "--sync " : "") +
                                    "--onlyvisible --name '^Velto$' | head -1");
  return found == "failed" || found.empty() ? 0 : std::stoul(found);
}

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Geometry&) const = default;
};

// The main window's place and size on the screen, from the X server; none while it is not mapped.
inline std::optional<Geometry> main_window_geometry() {
  const unsigned long window = main_window_id();
  if (window == 0) return std::nullopt;
  const auto text = shell_test::sh("xdotool getwindowgeometry " + std::to_string(window));
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(R"(Position: (-?\d+),(-?\d+)[\s\S]*Geometry: (\d+)x(\d+))")))
    return std::nullopt;
  return Geometry{std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4])};
}

inline std::string describe(const std::optional<Geometry>& g) {
  return g ? std::to_string(g->width) + "x" + std::to_string(g->height) + " at " + std::to_string(g->x) +
                 "," + std::to_string(g->y)
           : "no window";
}

// The real program on one data folder, with page script, started again as often as a test asks.
class VeltoView : public ::testing::Test {
 protected:
  void SetUp() override { SHELL_REQUIRE_SERVICES(); }
  void TearDown() override { quit(); }

  // Starts the program and waits for its page; false when another Velto took the start.
  void start() {
    const auto loads = app_test::page_loads(data_);
    auto env = env_;
    env.push_back(scripts_.env());
    app_ = std::make_unique<app_test::VeltoProcess>(tmp_.path(), env, program_);
    const auto handed_over = [&] {
      return app_test::logs(data_ / "logs").find("handed over to the running instance") != std::string::npos;
    };
    ASSERT_TRUE(
        shell_test::pump_until([&] { return app_test::page_loads(data_) > loads || handed_over(); }, 90s))
        << app_test::logs(data_ / "logs");
    ASSERT_FALSE(handed_over()) << "another Velto runs for this user";
    // The page's start is done once the frame's tabs are there.
    ASSERT_TRUE(shell_test::pump_until(
        [&] { return page("document.querySelectorAll('nav.nav button.nav-tab').length") == "ok 5"; }, 60s))
        << app_test::logs(data_ / "logs");
  }
  void quit() {
    if (!app_) return;
    const std::string pid = app_->pid();
    app_->send_signal(SIGINT);
    const auto exited = app_->wait_exit();
    // Where a program that does not end is stuck, thread by thread, and what it did last
    // (without the debug lines of the page's polls).
    std::string stuck;
    if (!exited) {
      stuck = shell_test::sh("gdb -p " + pid +
                             " -batch -ex 'thread apply all bt 16' 2>/dev/null | grep -E '^(Thread|#)'");
      // The bytes still queued on the program's sockets and on the X server's: all empty while the
      // program waits on a reply means the server read its request and never answered it.
      stuck +=
          shell_test::sh("ss -xp 2>/dev/null | awk -v me='pid=" + pid +
                         ",' 'index($0, me) { print; peer[$8] = 1; next } { rest[$6] = $0 } END { for (i in "
                         "peer) if (i in rest) print \"  peer: \" rest[i] }'");
      // A stalled server stops every client; a stall of this program's own leaves the others served.
      stuck += shell_test::sh(
          "timeout 5 xdpyinfo >/dev/null 2>&1 && echo 'the X server answers another client' || echo 'the X "
          "server answers no other client'");
      std::istringstream all(app_test::logs(data_ / "logs"));
      std::vector<std::string> kept;
      for (std::string line; std::getline(all, line);)
        if (line.find(" DEBUG ") == std::string::npos) kept.push_back(line);
      for (std::size_t i = kept.size() > 40 ? kept.size() - 40 : 0; i < kept.size(); ++i)
        stuck += kept[i] + "\n";
    }
    EXPECT_EQ(exited, 0) << stuck;
    app_.reset();
  }
  std::string page(const std::string& script) { return scripts_.run(script); }
  // The program's session bus becomes one of its own, where no notification daemon can be
  // started: with dunst started on the test display, the program's X connection at times waits
  // for ever on a reply from a screen signal of GDK and the program never ends (cause not
  // found). Notices then fail, logged.
  void without_notification_daemon() {
    const auto config = tmp_.path() / "bus.conf";
    std::ofstream(config) << "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
                             "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>";
    bus_ = std::make_unique<velto_testing::BusDaemon>(config.string());
    ASSERT_FALSE(bus_->address().empty()) << "dbus-daemon did not start";
    env_.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus_->address());
  }
  // Acknowledges the first-run usage-data notice, as a user would, so the page shows itself.
  void close_notice() {
    EXPECT_TRUE(shell_test::pump_until(
        [&] {
          return page(
                     "(() => { const b = [...document.querySelectorAll('button')].find(b => b.textContent "
                     "=== "
                     "'Got it'); b?.click(); return !!b })()") == "ok true";
        },
        10s));
  }
  std::size_t log_count(const std::string& text) {
    const auto all = app_test::logs(data_ / "logs");
    std::size_t n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
      ++n;
    return n;
  }

  // Waits until the main window shows the colour as its background, with the frame painted over
  // it (a hundredth of the pixels or more in other colours), and keeps that picture as `file`.
  bool shows(std::array<std::uint8_t, 3> rgb, const std::string& file) {
    const unsigned long window = main_window_id(true);
    if (window == 0) return false;
    for (int attempt = 0; attempt < 60; ++attempt) {
      if (auto image = app_test::grab_window(window)) {
        std::size_t same = 0, all = image->rgba.size() / 4;
        for (std::size_t at = 0; at + 3 < image->rgba.size(); at += 4)
          same += image->rgba[at] == rgb[0] && image->rgba[at + 1] == rgb[1] && image->rgba[at + 2] == rgb[2];
        if (same > 0 && same * 100 <= all * 99)
          return shell::icon::write_png(*image, shell_test::shot_dir() / file).has_value();
      }
      shell_test::pump_for(250ms);
    }
    return false;
  }

  velto_testing::TempDir tmp_;
  std::filesystem::path data_ = tmp_.path() / "Velto";
  app_test::PageScripts scripts_{tmp_.path() / "page-scripts"};
  // Added to the program's environment at each start, and the file it is started from.
  std::vector<std::pair<std::string, std::string>> env_;
  std::string program_ = VELTO_APP;
  std::unique_ptr<velto_testing::BusDaemon> bus_;
  std::unique_ptr<app_test::VeltoProcess> app_;
};

}  // namespace app_test
