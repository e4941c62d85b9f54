// The identify overlays through the door, on a private X server whose right monitor is listed
// first, with the real GTK windows and web views. Each test case runs in a process of its own,
// which opens the GTK display once.
#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "commands/sources.hpp"
#include "door_support.hpp"
#include "shell/app/event_loop.hpp"
#include "shell/window/webview_window.hpp"
#include "velto_testing/x_display.hpp"

using namespace app::commands;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The X server and the GTK loop for the whole process, the server outliving the loop.
struct Screen {
  velto_testing::PrivateXServer server{"3840x1080x24"};
  std::unique_ptr<shell::app::EventLoop> loop;

  Screen() {
    // The right monitor is made first, so the listing has it first (index 1).
    if (!server.run("xrandr --setmonitor RIGHT 1920/508x1080/286+1920+0 screen") ||
        !server.run("xrandr --setmonitor LEFT 1920/508x1080/286+0+0 none"))
      throw std::runtime_error("xrandr --setmonitor failed");
    auto l = shell::app::open_event_loop();
    if (!l) throw std::runtime_error(l.error().chain());
    loop = std::move(*l);
  }
  // A command's standard output against this server.
  std::string out(const std::string& command) const {
    FILE* p = ::popen(("DISPLAY=" + server.display() + " " + command + " 2>/dev/null").c_str(), "r");
    if (p == nullptr) return "";
    std::string text;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
      text.append(buf, n);
    ::pclose(p);
    return text;
  }
};

Screen& screen() {
  static Screen s;
  return s;
}

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
  const auto deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
  }
  return true;
}

void pump_for(std::chrono::milliseconds d) {
  pump_until([] { return false; }, d);
}

struct IdentifyDesk {
  Screen& s = screen();
  door_support::Harness h;
  shell::window::Registry windows;
  std::shared_ptr<OverlayHost> host = std::make_shared<OverlayHost>();

  IdentifyDesk() {
    host->recording = std::make_shared<RecordingContext>();
    host->windows = &windows;
    bind_identify_commands(*h.door, host);
  }
  ~IdentifyDesk() {
    pump_until([&] { return overlays().empty(); }, 5s);
  }
  // Calls identify_monitors from another thread, as the async runtime does, while the main
  // loop turns; answers the outcome and the moment the answer came.
  std::pair<door_support::Outcome, Clock::time_point> identify() {
    auto call = std::async(std::launch::async, [&] {
      auto out = *h.call("identify_monitors", "{}");
      return std::pair{out, Clock::now()};
    });
    pump_until([&] { return call.wait_for(0ms) == std::future_status::ready; });
    return call.get();
  }
  std::vector<std::string> overlays() const {
    std::vector<std::string> labels;
    for (const auto& w : windows.all())
      if (w->label().starts_with("identify-")) labels.push_back(w->label());
    return labels;
  }
  // Waits until a script's JSON value in an overlay's page is `expected` (the page may still be
  // loading); answers the last value seen.
  std::string js_until(const std::string& label, const std::string& script, const std::string& expected) {
    std::string value;
    pump_until(
        [&] {
          value = js(label, script);
          if (value == expected) return true;
          pump_for(50ms);
          return false;
        },
        20s);
    return value;
  }
  std::string js(const std::string& label, const std::string& script) {
    auto w = std::dynamic_pointer_cast<shell::window::WebViewWindow>(windows.get(label));
    if (!w) return "no window " + label;
    std::optional<velto_base::Result<std::string>> r;
    w->webview().evaluate(script, [&](velto_base::Result<std::string> v) { r = std::move(v); });
    if (!pump_until([&] { return r.has_value(); }, 5s)) return "timed out";
    return *r ? **r : "error: " + r->error().message();
  }
  // The X windows titled with an overlay's label (a replaced one can still be there for a moment).
  std::vector<std::string> xids(const std::string& label) const {
    std::vector<std::string> ids;
    std::istringstream lines(s.out("xdotool search --name '^" + label + "$'"));
    for (std::string id; std::getline(lines, id);)
      if (!id.empty()) ids.push_back(id);
    return ids;
  }
  std::string xid(const std::string& label) const {
    const auto ids = xids(label);
    return ids.empty() ? std::string{} : ids.front();
  }
  // Waits for a window with the label other than `other` (the answer can come before the X
  // server has mapped the overlays); empty when none came within `bound`.
  std::string new_xid(const std::string& label, const std::string& other, std::chrono::milliseconds bound) {
    std::string found;
    pump_until(
        [&] {
          for (const auto& id : xids(label))
            if (id != other) found = id;
          return !found.empty();
        },
        bound);
    return found;
  }
};

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Saves the whole screen where the test run keeps its files, to be looked at.
std::filesystem::path save_screen(const std::string& name) {
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot =
      gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  const auto path = std::filesystem::current_path() / "shots" / name;
  std::filesystem::create_directories(path.parent_path());
  if (shot != nullptr) {
    gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr);
    g_object_unref(shot);
  }
  return path;
}

}  // namespace

TEST(IdentifyOverlays, OnePerMonitorNumberedInReadingOrderOverTheDeskAndOutOfTheWay) {
  VELTO_REQUIRE_DISPLAY();
  IdentifyDesk d;
  // Long enough to look at everything on a busy machine; the real time is the next case's.
  d.host->display_time = 60s;
  // A window of another program under the left overlay, counting the clicks it gets.
  GtkWidget* below = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(below), "below");
  gtk_window_set_default_size(GTK_WINDOW(below), 300, 200);
  gtk_window_move(GTK_WINDOW(below), 100, 100);
  gtk_widget_add_events(below, GDK_BUTTON_PRESS_MASK);
  int clicks = 0;
  g_signal_connect(below, "button-press-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer n) -> gboolean {
                     ++*static_cast<int*>(n);
                     return TRUE;
                   }),
                   &clicks);
  gtk_widget_show_all(below);
  ASSERT_TRUE(pump_until([&] { return contains(d.s.out("xwininfo -name below"), "IsViewable"); }));

  auto [outcome, answered] = d.identify();
  ASSERT_EQ(outcome.resolved, "null") << outcome.rejected.value_or("");
  std::vector<std::string> labels = d.overlays();
  std::sort(labels.begin(), labels.end());
  ASSERT_EQ(labels, (std::vector<std::string>{"identify-1", "identify-2"}));

  // The left monitor (index 2) reads first and shows 1, from the script run before the page's
  // own; the right one (index 1) shows 2.
  struct Case {
    std::string label, n, left;
  };
  for (const Case& c : {Case{"identify-2", "1", "0"}, Case{"identify-1", "2", "1920"}}) {
    SCOPED_TRACE(c.label);
    const std::string id = d.xid(c.label);
    ASSERT_FALSE(id.empty());
    const std::string info = d.s.out("xwininfo -id " + id);
    EXPECT_TRUE(contains(info, "Absolute upper-left X:  " + c.left + "\n")) << info;
    EXPECT_TRUE(contains(info, "Absolute upper-left Y:  0\n")) << info;
    EXPECT_TRUE(contains(info, "Width: 1920\n")) << info;
    EXPECT_TRUE(contains(info, "Height: 1080\n")) << info;
    EXPECT_TRUE(contains(info, "Depth: 32\n")) << info;  // the RGBA visual
    EXPECT_TRUE(contains(info, "Map State: IsViewable")) << info;
    EXPECT_TRUE(contains(info, "Override Redirect State: yes")) << info;
    const std::string props = d.s.out("xprop -id " + id);
    for (const char* expected : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR",
                                 "_NET_WM_STATE_SKIP_PAGER", "Client accepts input or input focus: False"})
      EXPECT_TRUE(contains(props, expected)) << expected << "\n" << props;
    EXPECT_NE(d.s.out("xdotool getwindowfocus"), id + "\n");

    const std::string page = "\"velto://app/identify.html?n=" + c.n + "\"";
    EXPECT_EQ(d.js_until(c.label, "location.href", page), page);
    EXPECT_EQ(d.js_until(c.label, "document.readyState", "\"complete\""), "\"complete\"");
    EXPECT_EQ(d.js(c.label, "window.__IDENTIFY_N"), c.n);
    EXPECT_EQ(d.js(c.label, "document.getElementById('n').textContent"), "\"" + c.n + "\"");
    // Overlays get no command bridge.
    EXPECT_EQ(d.js(c.label, "typeof window.webkit?.messageHandlers?.velto"), "\"undefined\"");
  }

  // A click on the left overlay reaches the window below it.
  ASSERT_TRUE(d.s.server.run("xdotool mousemove 200 150 click 1"));
  EXPECT_TRUE(pump_until([&] { return clicks == 1; }, 5s));
  pump_for(700ms);  // the number has faded in
  const auto shot = save_screen("identify-overlays.png");
  std::printf("screenshot: %s\n", shot.c_str());
  const std::string left = d.xid("identify-2");
  close_identify_overlays(*d.host);
  EXPECT_TRUE(d.overlays().empty());
  EXPECT_TRUE(pump_until([&] { return d.s.out("xwininfo -id " + left).empty(); }, 5s));
  gtk_widget_destroy(below);
}

TEST(IdentifyOverlays, CloseAfterTheDisplayTimeAndTheFirstTimerClosesALaterCallsToo) {
  VELTO_REQUIRE_DISPLAY();
  IdentifyDesk d;
  // One call: all close together 2.5 s after the answer, on the X server too.
  auto [alone, alone_answered] = d.identify();
  ASSERT_EQ(alone.resolved, "null");
  ASSERT_EQ(d.overlays().size(), 2u);
  const std::string first_left = d.new_xid("identify-2", "", 2s);
  ASSERT_FALSE(first_left.empty());
  ASSERT_TRUE(pump_until([&] { return d.overlays().empty(); }, 5s));
  const double shown = std::chrono::duration<double>(Clock::now() - alone_answered).count();
  // Lower bound: not before its time. Upper bound with room for a busy machine, short of the
  // next case's second timer.
  EXPECT_GE(shown, 2.2);
  EXPECT_LE(shown, 3.4);
  EXPECT_TRUE(pump_until([&] { return d.s.out("xwininfo -id " + first_left).empty(); }, 2s));

  // Two calls 1.5 s apart: the second replaces the first's overlays, and the first call's timer
  // closes the second's, 1.5 s before their own would.
  auto [first, first_answered] = d.identify();
  ASSERT_EQ(first.resolved, "null");
  const std::string old_left = d.new_xid("identify-2", first_left, 1s);
  ASSERT_FALSE(old_left.empty());
  pump_until([&] { return Clock::now() - first_answered >= 1500ms; });
  auto [second, second_answered] = d.identify();
  ASSERT_EQ(second.resolved, "null");
  EXPECT_EQ(d.overlays().size(), 2u);
  // Read the new window at once: the first call's timer closes it within a second.
  const std::string new_left = d.new_xid("identify-2", old_left, 900ms);
  EXPECT_FALSE(new_left.empty());
  EXPECT_TRUE(pump_until([&] { return d.s.out("xwininfo -id " + old_left).empty(); }, 1s));
  ASSERT_TRUE(pump_until([&] { return d.overlays().empty(); }, 5s));
  const double replaced = std::chrono::duration<double>(Clock::now() - first_answered).count();
  EXPECT_GE(replaced, 2.2);
  EXPECT_LE(replaced, 3.4);  // the second call's own timer would be at 4 s
  // The second timer then finds nothing to close.
  pump_until([&] { return Clock::now() - second_answered >= 2700ms; });
  EXPECT_TRUE(d.overlays().empty());
}
