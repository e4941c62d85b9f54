#include <gtest/gtest.h>

#include "fakes/shell_fakes.hpp"
#include "shell/handlers/handlers.hpp"
#include "velto_log/log.hpp"
#include "velto_testing/temp_dir.hpp"

namespace {
namespace h = shell::handlers;
using shell::window::WindowEventKind;
using velto_log::Level;

struct Harness {
  velto_testing::TempDir tmp;
  shell::testing::FakeEventLoop loop;
  shell::window::Registry windows;
  shell::window_state::WindowStateStore store{tmp / ".window-state.json"};
  std::shared_ptr<shell::testing::FakeWindow> main = std::make_shared<shell::testing::FakeWindow>("main");
  int refreshes = 0, markers = 0;
  h::Context ctx;
  Harness() {
    windows.add(main);
    ctx = {&loop, &windows, &store, [this] { ++refreshes; }, [this] { ++markers; }};
    main->set_event_handler(
        [this](shell::window::Window& w, shell::window::WindowEvent& e) { h::on_window_event(ctx, w, e); });
  }
};

TEST(Handlers, ClosingTheMainWindowHidesItAndSavesItsGeometry) {
  Harness t;
  auto event = t.main->fire(WindowEventKind::CloseRequested);
  EXPECT_TRUE(event.close_prevented);
  EXPECT_FALSE(t.main->visible);
  EXPECT_EQ(velto_testing::read_file(t.store.file()),
            R"({"main":{"width":2000,"height":1250,"x":-40,"y":-85,"maximized":false,"visible":true}})");
  // A failed save is logged; the window stays hidden and open.
  velto_log::testing::Capture logs;
  t.main->visible = true;
  t.main->failures["is_maximized"] = "gone";
  event = t.main->fire(WindowEventKind::CloseRequested);
  EXPECT_TRUE(event.close_prevented);
  EXPECT_FALSE(t.main->visible);
  EXPECT_TRUE(
      logs.contains(Level::Warn, "window-state: failed to save geometry on close-to-tray: window main"));
  // Another window closes normally.
  shell::testing::FakeWindow other("identify-1");
  shell::window::WindowEvent e{WindowEventKind::CloseRequested};
  h::on_window_event(t.ctx, other, e);
  EXPECT_FALSE(e.close_prevented);
}

TEST(Handlers, FocusRefreshesTheHealthMarkAndLosingItDoesNothing) {
  Harness t;
  t.main->fire(WindowEventKind::Focused);
  t.main->fire(WindowEventKind::Unfocused);
  t.main->fire(WindowEventKind::Moved);
  EXPECT_EQ(t.refreshes, 1);
  EXPECT_TRUE(t.main->calls.empty());
}

TEST(Handlers, TrayItemsSecondLaunchAndHotkey) {
  Harness t;
  t.main->visible = false;
  t.main->minimized = true;
  h::on_tray_menu_event(t.ctx, "show");
  EXPECT_EQ(t.main->calls, (std::vector<std::string>{"show", "set_focus"}));  // not restored
  h::on_tray_menu_event(t.ctx, "other");
  EXPECT_TRUE(t.loop.exit_requests.empty());
  h::on_tray_menu_event(t.ctx, "quit");
  EXPECT_EQ(t.loop.exit_requests, std::vector<int>{0});

  velto_log::testing::Capture logs;
  t.main->calls.clear();
  t.main->failures["show"] = "ignored";
  h::on_second_instance(t.ctx, {{"--x"}, "/tmp"});
  EXPECT_EQ(t.main->calls, (std::vector<std::string>{"show", "unminimize", "set_focus"}));
  EXPECT_EQ(logs.messages(Level::Info),
            std::vector<std::string>{"single-instance: second launch attempted; focusing existing window"});

  shell::testing::FakeShortcuts shortcuts;
  ASSERT_TRUE(shortcuts.register_shortcut("CmdOrCtrl+Shift+T",
                                          [&](const auto& e) { h::on_marker_hotkey(t.ctx, e); }));
  EXPECT_TRUE(shortcuts.press("Ctrl+Shift+T"));
  EXPECT_TRUE(shortcuts.press("Ctrl+Shift+T"));
  EXPECT_EQ(t.markers, 2);
}

}  // namespace
