#include <gtest/gtest.h>

#include "fakes/shell_fakes.hpp"
#include "shell/window_fit/window_fit.hpp"
#include "velto_log/log.hpp"

namespace {
namespace wf = shell::window_fit;
using shell::window::Rect;
using velto_log::Level;

TEST(WindowFit, MinimumSizeFollowsTheScale) {
  EXPECT_EQ(wf::minimum_size(1.0), (shell::window::PhysicalSize{1200, 760}));
  EXPECT_EQ(wf::minimum_size(1.5), (shell::window::PhysicalSize{1800, 1140}));
  EXPECT_EQ(wf::minimum_size(1.0625), (shell::window::PhysicalSize{1275, 808}));  // 807.5 rounds up
  EXPECT_EQ(wf::minimum_size(0.0), (shell::window::PhysicalSize{0, 0}));
  EXPECT_EQ(wf::minimum_size(-2.0), (shell::window::PhysicalSize{0, 0}));
  EXPECT_EQ(wf::minimum_size(1e12).width, 4294967295u);
}

TEST(WindowFit, PlacesTheWindowInsideTheWorkArea) {
  const struct {
    const char* name;
    Rect work_area;
    double scale;
    wf::Placement now, expected;
  } cases[] = {
      {"inside already", {0, 0, 1920, 1040}, 1.0, {{1300, 800}, {100, 50}}, {{1300, 800}, {100, 50}}},
      {"too large", {0, 0, 1920, 1040}, 1.0, {{2000, 1250}, {-40, -105}}, {{1920, 1040}, {0, 0}}},
      {"too small", {0, 0, 1920, 1040}, 1.0, {{800, 600}, {10, 10}}, {{1200, 760}, {10, 10}}},
      {"work area below the minimum height",
       {0, 0, 1366, 728},
       1.0,
       {{1300, 700}, {100, 300}},
       {{1200, 760}, {100, 0}}},
      {"x kept within the spare width",
       {0, 0, 1366, 728},
       1.0,
       {{1300, 700}, {500, 300}},
       {{1200, 760}, {166, 0}}},
      {"left of the work area",
       {1920, 0, 1920, 1080},
       1.0,
       {{1280, 800}, {100, 100}},
       {{1280, 800}, {1920, 100}}},
      {"past the bottom right",
       {0, 0, 1920, 1080},
       1.0,
       {{1280, 800}, {1900, 1000}},
       {{1280, 800}, {640, 280}}},
      {"scale 1.5", {0, 0, 3840, 2100}, 1.5, {{1600, 1000}, {0, 0}}, {{1800, 1140}, {0, 0}}},
      {"moved only", {0, 0, 1920, 1080}, 1.0, {{1280, 800}, {-10, 20}}, {{1280, 800}, {0, 20}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(wf::fit(c.work_area, c.scale, c.now), c.expected) << c.name;
}

TEST(WindowFit, FitsTheMainWindowAndSaysWhatItDid) {
  velto_log::testing::Capture logs;
  shell::testing::FakeWindow w;
  w.monitor->work_area = {0, 0, 1920, 1040};
  wf::fit_main_window(w);
  EXPECT_EQ(w.calls, (std::vector<std::string>{"set_size 1920x1040", "set_position 0,0"}));
  EXPECT_EQ(
      logs.messages(Level::Info),
      std::vector<std::string>{
          "window fit: 2000x1250 at -40,-85 -> 1920x1040 at 0,0 (work area 1920x1040 at 0,0, scale 1)"});
  // Fitting again changes nothing and says nothing.
  logs.clear();
  w.calls.clear();
  wf::fit_main_window(w);
  EXPECT_TRUE(w.calls.empty());
  EXPECT_TRUE(logs.events().empty());
  // A move only still sets both size and position; a scale shows as the decimal it is.
  w.position = {5, -3};
  w.monitor->scale_factor = 1.0625;
  w.monitor->work_area = {0, 0, 3000, 2000};
  wf::fit_main_window(w);
  EXPECT_EQ(w.calls, (std::vector<std::string>{"set_size 1920x1040", "set_position 5,0"}));
  EXPECT_TRUE(logs.contains(
      Level::Info,
      "window fit: 1920x1040 at 5,-3 -> 1920x1040 at 5,0 (work area 3000x2000 at 0,0, scale 1.0625)"));
}

TEST(WindowFit, LogsEachFailureAndStops) {
  const struct {
    const char* failing;
    const char* warning;
    std::vector<std::string> calls;
  } cases[] = {
      {"is_maximized", "window fit: is_maximized failed (boom); skipping", {}},
      {"current_monitor", "window fit: current_monitor failed (boom); skipping", {}},
      {"outer_size", "window fit: could not read window geometry; skipping", {}},
      {"outer_position", "window fit: could not read window geometry; skipping", {}},
      {"set_size", "window fit: set_size failed (boom)", {"set_size 1920x1080", "set_position 0,0"}},
      {"set_position", "window fit: set_position failed (boom)", {"set_size 1920x1080", "set_position 0,0"}},
  };
  for (const auto& c : cases) {
    velto_log::testing::Capture logs;
    shell::testing::FakeWindow w;
    w.failures[c.failing] = "boom";
    wf::fit_main_window(w);
    EXPECT_TRUE(logs.contains(Level::Warn, c.warning)) << c.failing;
    EXPECT_EQ(w.calls, c.calls) << c.failing;
  }
  velto_log::testing::Capture logs;
  shell::testing::FakeWindow none;
  none.monitor.reset();
  wf::fit_main_window(none);
  EXPECT_TRUE(logs.contains(Level::Warn, "window fit: no current monitor; leaving placement to the OS"));
  shell::testing::FakeWindow maximized;
  maximized.maximized = true;
  logs.clear();
  wf::fit_main_window(maximized);
  EXPECT_TRUE(maximized.calls.empty());
  EXPECT_TRUE(logs.events().empty());
}

}  // namespace
