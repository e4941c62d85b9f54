#include <gtest/gtest.h>

#include <future>

#include "bus_support.hpp"
#include "shell/handlers/handlers.hpp"
#include "shell/window/webview_window.hpp"
#include "shell/window_fit/window_fit.hpp"
#include "velto_testing/temp_dir.hpp"

// Xlib names a type "Status" with a macro; ours is included above.
#include <gdk/gdkx.h>
#undef Status

namespace {
using namespace std::chrono_literals;
using shell_test::pump_until;

// Runs `fn` on a worker thread while the main context turns, as the shell's other threads do.
template <class F>
auto from_worker(F fn) {
  auto future = std::async(std::launch::async, std::move(fn));
  pump_until([&] { return future.wait_for(0ms) == std::future_status::ready; });
  return future.get();
}

std::string xdotool_out(const std::string& args) {
  return shell_test::sh("xdotool " + args);
}

TEST(WindowGtk, MainWindowFitsClosesToTheTrayAndComesBack) {
  SHELL_REQUIRE_SERVICES();
  velto_testing::TempDir tmp;
  shell_test::gtk_loop();
  auto opened = shell::window::open_webview_window({}, {});
  ASSERT_TRUE(opened) << opened.error().message();
  auto window = *opened;
  ASSERT_TRUE(shell_test::wait_loaded(window->webview()));
  shell_test::pump_for(300ms);
  EXPECT_EQ(*window->title(), "Velto");
  EXPECT_TRUE(*window->is_visible());
  EXPECT_EQ(*window->inner_size(), (shell::window::PhysicalSize{2000, 1250}));
  auto monitors = window->available_monitors();
  ASSERT_TRUE(monitors);
  // GDK lists the RandR monitors that have an output: MON-A of the test display (MON-B has none).
  ASSERT_GE(monitors->size(), 1u);
  EXPECT_EQ((*monitors)[0].bounds, (shell::window::Rect{0, 0, 1920, 1080}));
  EXPECT_EQ((*monitors)[0].scale_factor, 1.0);

  // The fit runs from another thread: every call reaches GTK on the main thread.
  from_worker([&] { shell::window_fit::fit_main_window(*window); });
  ASSERT_TRUE(pump_until([&] { return *window->outer_size() == shell::window::PhysicalSize{1920, 1080}; }));
  const auto monitor = *window->current_monitor();
  ASSERT_TRUE(monitor);
  const auto pos = *window->outer_position();
  EXPECT_EQ(pos.x, monitor->work_area.x);
  EXPECT_EQ(pos.y, 0);
  // The X server agrees (the window's own id, mapped, titled, sized).
  const auto geometry = xdotool_out("search --onlyvisible --name '^Velto$' getwindowgeometry");
  EXPECT_NE(geometry.find("Geometry: 1920x1080"), std::string::npos) << geometry;

  // Closing hides it to the tray and saves its geometry; showing brings it back in place.
  shell::window::Registry windows;
  windows.add(window);
  shell::window_state::WindowStateStore store(tmp / ".window-state.json");
  shell::handlers::Context ctx{nullptr, &windows, &store, nullptr, nullptr};
  window->set_event_handler([&](shell::window::Window& w, shell::window::WindowEvent& e) {
    shell::handlers::on_window_event(ctx, w, e);
  });
  ASSERT_TRUE(window->request_close());
  ASSERT_TRUE(pump_until([&] { return !*window->is_visible(); }));
  EXPECT_EQ(velto_testing::read_file(store.file()),
            fmt::format(
                R"({{"main":{{"width":1920,"height":1080,"x":{},"y":0,"maximized":false,"visible":true}}}})",
                monitor->work_area.x));
  EXPECT_EQ(xdotool_out("search --onlyvisible --name '^Velto$'"), "failed");  // nothing visible
  from_worker([&] {
    (void)window->show();
    return window->set_focus();
  });
  ASSERT_TRUE(pump_until([&] { return *window->is_visible(); }));
  shell_test::pump_for(300ms);
  EXPECT_EQ(*window->outer_position(), pos);
  // The saved state restores onto a new window.
  auto again = shell::window::open_webview_window({"main", "Velto", 1300, 900}, {});
  ASSERT_TRUE(again);
  ASSERT_TRUE(store.restore(**again, shell::window_state::All));
  ASSERT_TRUE(pump_until([&] { return *(*again)->inner_size() == shell::window::PhysicalSize{1920, 1080}; }));
}

TEST(WindowGtk, AnOverlaySitsOnItsRectangleRunsItsScriptFirstAndTakesNoInput) {
  SHELL_REQUIRE_SERVICES();
  shell_test::gtk_loop();
  shell::window::WindowConfig config;
  config.label = "overlay-test";
  config.title = "overlay-test";
  config.min_width = config.min_height = 0;
  config.visible = false;
  config.decorated = false;
  config.transparent = true;
  config.keep_above = true;
  config.skip_taskbar = true;
  config.accept_focus = false;
  config.override_redirect = true;
  config.click_through = true;
  config.placement = shell::window::Rect{1920, 0, 1920, 1080};  // MON-B
  shell::webview::WebViewConfig view;
  view.start_path = "/identify.html?n=7";
  view.init_script = "window.__IDENTIFY_N = 'from the script';";
  view.transparent = true;
  auto opened = from_worker([&] { return shell::window::open_webview_window(config, view); });
  ASSERT_TRUE(opened) << opened.error().message();
  auto window = *opened;
  ASSERT_TRUE(shell_test::wait_loaded(window->webview()));
  // Built hidden: nothing on the screen until it is shown, in place.
  EXPECT_EQ(xdotool_out("search --onlyvisible --name '^overlay-test$'"), "failed");
  ASSERT_TRUE(from_worker([&] { return window->show(); }));
  ASSERT_TRUE(pump_until([&] { return *window->is_visible(); }));
  shell_test::pump_for(200ms);
  EXPECT_EQ(*window->outer_position(), (shell::window::PhysicalPosition{1920, 0}));
  EXPECT_EQ(*window->inner_size(), (shell::window::PhysicalSize{1920, 1080}));
  // The page read the script's value, not its address's.
  EXPECT_EQ(shell_test::value_of(window->webview(), "document.getElementById('n').textContent"),
            "\"from the script\"");

  auto id = xdotool_out("search --onlyvisible --name '^overlay-test$'");
  ASSERT_NE(id, "failed");
  while (!id.empty() && id.back() == '\n')
    id.pop_back();
  const auto info = shell_test::run_pumping({"xwininfo", "-shape", "-id", id}).value_or("");
  EXPECT_NE(info.find("Absolute upper-left X:  1920\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Depth: 32\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Override Redirect State: yes"), std::string::npos) << info;
  const auto props = shell_test::run_pumping({"xprop", "-id", id}).value_or("");
  for (const char* expected : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR",
                               "_NET_WM_STATE_SKIP_PAGER", "Client accepts input or input focus: False"})
    EXPECT_NE(props.find(expected), std::string::npos) << expected << "\n" << props;
  // With no input region the pointer over it is over the root window, not in the overlay.
  xdotool_out("mousemove 2500 500");
  EXPECT_NE(
      xdotool_out("getmouselocation").find("window:" + std::to_string(gdk_x11_get_default_root_xwindow())),
      std::string::npos);
  // Asking for the focus gets it nothing.
  ASSERT_TRUE(from_worker([&] { return window->set_focus(); }));
  shell_test::pump_for(200ms);
  EXPECT_FALSE(*window->is_focused());
}

}  // namespace
