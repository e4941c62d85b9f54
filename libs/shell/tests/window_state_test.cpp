#include <gtest/gtest.h>

#include "fakes/shell_fakes.hpp"
#include "shell/window_state/window_state.hpp"
#include "velto_testing/temp_dir.hpp"

namespace {
namespace ws = shell::window_state;
using shell::testing::FakeWindow;

TEST(WindowState, SavesSizePositionAndMaximizedAndRestoresThem) {
  velto_testing::TempDir tmp;
  ws::WindowStateStore store(tmp / ".window-state.json");
  auto main = std::make_shared<FakeWindow>("main");
  main->size = {1400, 900};
  main->position = {120, 80};
  auto overlay = std::make_shared<FakeWindow>("identify-2");
  ASSERT_TRUE(store.save({main, overlay}, ws::Size | ws::Position | ws::Maximized));
  EXPECT_EQ(velto_testing::read_file(store.file()),
            R"({"main":{"width":1400,"height":900,"x":120,"y":80,"maximized":false,"visible":true}})");
  // Maximized: the flag is kept with the geometry to come back to.
  main->maximized = true;
  main->size = {1920, 1080};
  main->position = {0, 0};
  ASSERT_TRUE(store.save({main}, ws::Size | ws::Position | ws::Maximized));
  EXPECT_EQ(velto_testing::read_file(store.file()),
            R"({"main":{"width":1400,"height":900,"x":120,"y":80,"maximized":true,"visible":true}})");

  FakeWindow fresh("main");
  ASSERT_TRUE(store.restore(fresh, ws::All));
  EXPECT_EQ(fresh.calls, (std::vector<std::string>{"set_size 1400x900", "set_position 120,80", "maximize"}));
  FakeWindow identify("identify-1");
  ASSERT_TRUE(store.restore(identify, ws::All));
  EXPECT_TRUE(identify.calls.empty());
  FakeWindow other("settings");
  ASSERT_TRUE(store.restore(other, ws::All));
  EXPECT_TRUE(other.calls.empty());
}

TEST(WindowState, KeepsOtherWindowsAndSurvivesABadFile) {
  velto_testing::TempDir tmp;
  ws::WindowStateStore store(tmp / ".window-state.json");
  velto_testing::write_file(store.file(),
                            R"({"other":{"width":10,"height":20,"x":1,"y":2,"maximized":false}})");
  auto main = std::make_shared<FakeWindow>("main");
  ASSERT_TRUE(store.save({main}, ws::Size));
  EXPECT_EQ(velto_testing::read_file(store.file()),
            R"({"other":{"width":10,"height":20,"x":1,"y":2,"maximized":false,"visible":true},)"
            R"("main":{"width":2000,"height":1250,"x":0,"y":0,"maximized":false,"visible":true}})");
  velto_testing::write_file(store.file(), "{not json");
  ASSERT_TRUE(store.save({main}, ws::Position));
  EXPECT_EQ(velto_testing::read_file(store.file()),
            R"({"main":{"width":0,"height":0,"x":-40,"y":-85,"maximized":false,"visible":true}})");
  // A saved position on no monitor is not restored; the size is.
  velto_testing::write_file(store.file(), R"({"main":{"width":1300,"height":800,"x":5000,"y":5000}})");
  FakeWindow w("main");
  ASSERT_TRUE(store.restore(w, ws::All));
  EXPECT_EQ(w.calls, std::vector<std::string>{"set_size 1300x800"});
  // A window that cannot be read fails the save and leaves the file as it was.
  const auto before = velto_testing::read_file(store.file());
  main->failures["inner_size"] = "window main is closed";
  auto st = store.save({main}, ws::Size);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().chain(), "window main: window main is closed");
  EXPECT_EQ(velto_testing::read_file(store.file()), before);
}

}  // namespace
