#include <gtest/gtest.h>
#include <unistd.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "capture_layer/display.hpp"
#include "display/edid.hpp"
#include "velto_log/log.hpp"
#include "velto_testing/x_display.hpp"

using namespace capture_layer;
using velto_testing::PrivateXServer;
using velto_testing::XTestClient;

namespace {

std::unique_ptr<Displays> displays() {
  auto d = open_displays();
  if (!d) throw std::runtime_error(d.error().chain());
  return std::move(*d);
}

std::vector<MonitorInfo> monitors(Displays& d) {
  auto m = d.list_monitors();
  if (!m) throw std::runtime_error(m.error().chain());
  return *m;
}

std::vector<WindowInfo> windows(Displays& d) {
  auto w = d.list_windows();
  if (!w) throw std::runtime_error(w.error().chain());
  return *w;
}

const WindowInfo* find_window(const std::vector<WindowInfo>& list, std::int64_t xid) {
  auto it = std::find_if(list.begin(), list.end(), [&](const WindowInfo& w) { return w.hwnd == xid; });
  return it == list.end() ? nullptr : &*it;
}

// Position in the listing, top of the stacking order first; -1 when absent.
long position(const std::vector<WindowInfo>& list, std::int64_t xid) {
  auto it = std::find_if(list.begin(), list.end(), [&](const WindowInfo& w) { return w.hwnd == xid; });
  return it == list.end() ? -1 : it - list.begin();
}

void delete_root_property(const char* name) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  ASSERT_EQ(xcb_connection_has_error(c), 0);
  auto* atom = xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  ASSERT_NE(atom, nullptr);
  xcb_delete_property(c, xcb_setup_roots_iterator(xcb_get_setup(c)).data->root, atom->atom);
  std::free(atom);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  xcb_disconnect(c);
}

}  // namespace

TEST(Edid, ReadsIdsAndMonitorName) {
  std::array<std::uint8_t, 128> block{};
  const std::uint8_t header[] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  std::memcpy(block.data(), header, sizeof header);
  block[8] = 0x10;  // "DEL"
  block[9] = 0xAC;
  block[10] = 0x40;  // product 0xa040, little-endian
  block[11] = 0xA0;
  // A serial-number descriptor first, then the name; a real block pads the name with a line feed and blanks.
  const std::uint8_t serial[] = {0,   0,   0,   0xFF, 0,   'S', 'N', '1', '\n',
                                 ' ', ' ', ' ', ' ',  ' ', ' ', ' ', ' ', ' '};
  const std::uint8_t name[] = {0,   0,   0,   0xFC, 0,   'D', 'E',  'L', 'L',
                               ' ', 'U', '2', '4',  '1', '5', '\n', ' ', ' '};
  std::memcpy(block.data() + 54, serial, sizeof serial);
  std::memcpy(block.data() + 72, name, sizeof name);

  auto edid = display::parse_edid(block);
  ASSERT_TRUE(edid);
  EXPECT_EQ(edid->manufacturer, 0x10ac);
  EXPECT_EQ(edid->product, 0xa040);
  EXPECT_EQ(edid->name, "DELL U2415");

  auto unnamed = block;
  unnamed[72 + 3] = 0xFE;  // an unspecified-text descriptor is not the name
  ASSERT_TRUE(display::parse_edid(unnamed));
  EXPECT_EQ(display::parse_edid(unnamed)->name, std::nullopt);

  auto bad_header = block;
  bad_header[0] = 0x01;
  EXPECT_FALSE(display::parse_edid(bad_header));
  EXPECT_FALSE(display::parse_edid(std::span(block).first(127)));
}

TEST(DisplayErrors, TextsAndCodes) {
  struct Case {
    velto_base::Error error;
    const char* text;
    int code;
  } cases[] = {
      {monitor_error(MonitorErrorKind::NotFound), "Failed to find the specified monitor.", 1},
      {monitor_error(MonitorErrorKind::IndexIsLowerThanOne), "The monitor index must be greater than zero.",
       3},
      {monitor_error(MonitorErrorKind::FailedToParseMonitorIndex, "invalid digit found in string"),
       "Failed to parse the monitor index: invalid digit found in string", 7},
      {window_error(WindowErrorKind::NotFound, "Chart"), "Failed to find a window with the name: Chart", 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_EQ(c.error.code(), c.code);
  }
}

TEST(DisplayX11, MonitorsOfTheTestServices) {
  VELTO_REQUIRE_DISPLAY();
  auto d = displays();
  auto list = monitors(*d);
  ASSERT_FALSE(list.empty());
  for (std::size_t i = 0; i < list.size(); ++i)
    EXPECT_EQ(list[i].index, i + 1);
  if (::getenv("VELTO_TEST_SERVICES") == nullptr) return;

  // scripts/with-test-services: MON-A and MON-B side by side, set with xrandr --setmonitor.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (MonitorInfo{"Monitor 1", "randr-monitor:MON-A", 1, 1920, 1080, 0, 0}));
  EXPECT_EQ(list[1], (MonitorInfo{"Monitor 2", "randr-monitor:MON-B", 2, 1920, 1080, 1920, 0}));

  auto first = d->monitor_target(1);
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_NE(first->handle, 0);
  EXPECT_EQ(first->width, 1920u);
  EXPECT_EQ(first->height, 1080u);
  auto second = d->monitor_target(2);
  ASSERT_TRUE(second);
  EXPECT_NE(second->handle, first->handle);

  auto zero = d->monitor_target(0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "The monitor index must be greater than zero.");
  auto past = d->monitor_target(3);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(), "Failed to find the specified monitor.");
}

// The device path follows the monitor, not its position: after a change of layout the same
// monitor keeps its path while its index moves.
TEST(DisplayX11, DevicePathsAcrossLayoutChanges) {
  VELTO_REQUIRE_DISPLAY();
  PrivateXServer server("3840x1080x24");
  auto d = displays();

  auto plain = monitors(*d);
  ASSERT_EQ(plain.size(), 1u);
  // The server's own monitor of its only output; Xvfb's output has no EDID.
  EXPECT_EQ(plain[0], (MonitorInfo{"Monitor 1", "randr:screen#edid0000:0000", 1, 3840, 1080, 0, 0}));

  ASSERT_TRUE(server.split_into_two_monitors());
  auto split = monitors(*d);
  ASSERT_EQ(split.size(), 2u);
  EXPECT_EQ(split[0], (MonitorInfo{"Monitor 1", "randr-monitor:LEFT", 1, 1920, 1080, 0, 0}));
  EXPECT_EQ(split[1], (MonitorInfo{"Monitor 2", "randr-monitor:RIGHT", 2, 1920, 1080, 1920, 0}));
  EXPECT_EQ(monitors(*d), split);  // asked afresh, the same answer

  ASSERT_TRUE(server.run("xrandr --delmonitor LEFT"));
  auto right_only = monitors(*d);
  // LEFT gave its output back: the server's automatic monitor returns beside RIGHT.
  ASSERT_FALSE(right_only.empty());
  auto right = std::find_if(right_only.begin(), right_only.end(),
                            [](const MonitorInfo& m) { return m.device_path == "randr-monitor:RIGHT"; });
  ASSERT_NE(right, right_only.end());
  EXPECT_EQ(right->x, 1920);
  for (const auto& m : right_only)
    EXPECT_NE(m.device_path, "randr-monitor:LEFT");
}

TEST(DisplayX11, WindowsAreListedTopFirstWithTitleProcessAndSize) {
  VELTO_REQUIRE_DISPLAY();
  XTestClient client(VELTO_X_TEST_CLIENT);
  const auto below = client.open("below 640x480+10+10 title=Velto chart — ES 03-27");
  const auto above = client.open("above 300x200+40+40 title=Order entry");
  auto d = displays();

  auto list = windows(*d);
  const WindowInfo* chart = find_window(list, below);
  ASSERT_NE(chart, nullptr);
  EXPECT_EQ(chart->title, "Velto chart — ES 03-27");
  EXPECT_EQ(chart->process_name, "velto-x-test-client");
  EXPECT_EQ(chart->width, 640u);
  EXPECT_EQ(chart->height, 480u);
  ASSERT_NE(find_window(list, above), nullptr);
  EXPECT_LT(position(list, above), position(list, below));

  ASSERT_EQ(client.command("raise below"), "ok");
  list = windows(*d);
  EXPECT_LT(position(list, below), position(list, above));

  // Framed by a window manager: the outer size is the frame's, the handle stays the client's.
  ASSERT_EQ(client.command("frame below 24"), "ok");
  ASSERT_EQ(client.command("raise below"), "ok");
  list = windows(*d);
  ASSERT_NE(find_window(list, below), nullptr);
  EXPECT_EQ(find_window(list, below)->height, 504u);
  EXPECT_LT(position(list, below), position(list, above));

  ASSERT_EQ(client.command("title above Order entry (2)"), "ok");
  ASSERT_EQ(client.command("resize above 320 240"), "ok");
  list = windows(*d);
  ASSERT_NE(find_window(list, above), nullptr);
  EXPECT_EQ(find_window(list, above)->title, "Order entry (2)");
  EXPECT_EQ(find_window(list, above)->width, 320u);
  EXPECT_EQ(find_window(list, above)->height, 240u);
}

TEST(DisplayX11, WindowsThatAreNotListed) {
  VELTO_REQUIRE_DISPLAY();
  XTestClient client(VELTO_X_TEST_CLIENT);
  const auto normal = client.open("normal 200x100+0+0 title=Normal");
  const auto utility = client.open("utility 200x100+0+0 type=utility title=Palette");
  const auto untitled = client.open("untitled 200x100+0+0 title=");
  const auto child = client.open("child 50x50+5+5 parent=normal title=Child");
  // A window that claims this test's pid stands for a window of the listing process itself.
  const auto own = client.open("own 200x100+0+0 pid=" + std::to_string(::getpid()) + " title=Own");
  const auto legacy = client.open("legacy 200x100+0+0 legacy title=Café");
  auto d = displays();

  auto list = windows(*d);
  EXPECT_NE(find_window(list, normal), nullptr);
  EXPECT_EQ(find_window(list, utility), nullptr);
  EXPECT_EQ(find_window(list, untitled), nullptr);
  EXPECT_EQ(find_window(list, child), nullptr);
  EXPECT_EQ(find_window(list, own), nullptr);
  // Only a Latin-1 WM_NAME: converted to UTF-8.
  ASSERT_NE(find_window(list, legacy), nullptr);
  EXPECT_EQ(find_window(list, legacy)->title, "Café");
}

TEST(DisplayX11, WindowRectAndMinimisedState) {
  VELTO_REQUIRE_DISPLAY();
  XTestClient client(VELTO_X_TEST_CLIENT);
  const auto w = client.open("w 400x300+0+0 title=Watched");
  auto d = displays();

  EXPECT_TRUE(d->window_rect(w));
  EXPECT_EQ(d->window_extent(w)->width, 400);
  EXPECT_FALSE(d->is_minimized(w));

  ASSERT_EQ(client.command("iconify w"), "ok");
  EXPECT_TRUE(d->is_minimized(w));
  EXPECT_NE(find_window(windows(*d), w), nullptr);  // a minimised window can still be picked
  ASSERT_EQ(client.command("restore w"), "ok");
  EXPECT_FALSE(d->is_minimized(w));

  ASSERT_EQ(client.command("destroy w"), "ok");
  EXPECT_FALSE(d->window_rect(w));
  EXPECT_FALSE(d->window_extent(w));
  EXPECT_FALSE(d->is_minimized(w));
  EXPECT_EQ(find_window(windows(*d), w), nullptr);
  for (std::int64_t bad : {std::int64_t{0}, std::int64_t{-5}, std::int64_t{1} << 40}) {
    EXPECT_FALSE(d->window_rect(bad));
    EXPECT_FALSE(d->is_minimized(bad));
  }
}

// Window managers that keep only _NET_CLIENT_LIST, and a server with no window manager at all:
// the order then comes from the server's own stacking of the top-level windows.
TEST(DisplayX11, StackingOrderWithoutTheStackingList) {
  VELTO_REQUIRE_DISPLAY();
  PrivateXServer server;
  XTestClient client(VELTO_X_TEST_CLIENT);
  const auto a = client.open("a 200x100+0+0 title=A");
  const auto b = client.open("b 200x100+0+0 title=B");
  auto d = displays();
  // The client list alone says nothing of the order; the server's stacking decides.
  ASSERT_EQ(client.command("raise a"), "ok");
  delete_root_property("_NET_CLIENT_LIST_STACKING");
  auto list = windows(*d);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].hwnd, a);
  EXPECT_EQ(list[1].hwnd, b);

  delete_root_property("_NET_CLIENT_LIST");
  const auto c = client.open("c 200x100+0+0 unlisted title=C");
  list = windows(*d);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].hwnd, c);
  EXPECT_EQ(list[1].hwnd, a);
  EXPECT_EQ(list[2].hwnd, b);
}

TEST(DisplayX11, NoDisplayIsAnError) {
  velto_testing::ScopedEnv no_display("DISPLAY", ":9999");
  auto d = open_displays();
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().chain().find("cannot open display"), std::string::npos) << d.error().chain();
}
