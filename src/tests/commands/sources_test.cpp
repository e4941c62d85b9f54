// The live source listings and the resume of the last sources through the door, on a private X
// server with two monitors and the test X client's windows, over a real journal file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "commands/sources.hpp"
#include "door_support.hpp"
#include "qz_core/settings/settings.hpp"
#include "qz_core/store/settings.hpp"
#include "qz_core/store/store.hpp"
#include "recorder/recorder.hpp"
#include "velto_testing/temp_dir.hpp"
#include "velto_testing/x_display.hpp"

using namespace app::commands;
namespace settings = qz_core::settings;

namespace {

struct SourcesDesk {
  velto_testing::TempDir dir;
  velto_testing::PrivateXServer server{"3840x1080x24"};
  door_support::Harness h;
  std::shared_ptr<RecordingContext> ctx = std::make_shared<RecordingContext>();

  SourcesDesk() {
    auto store = qz_core::store::open(dir / "app.db");
    if (!store) throw std::runtime_error(store.error().chain());
    ctx->core.store = std::make_shared<qz_core::store::Store>(std::move(*store));
    ctx->core.recorder = std::make_shared<app::recorder::SharedRecorder>();
    ctx->core.recorder->recorder.config = app::recorder::recorder_config_new(dir.path());
    ctx->core.clip_timing = std::make_shared<qz_core::clip::SharedClipTiming>();
    bind_source_commands(*h.door, ctx);
  }
  // The right monitor is made first, so the listing has it first.
  bool right_then_left() const {
    return server.run("xrandr --setmonitor RIGHT 1920/508x1080/286+1920+0 screen") &&
           server.run("xrandr --setmonitor LEFT 1920/508x1080/286+0+0 none");
  }
  // Stores the whole document as the page never could (store-owned keys and blank nicknames
  // included).
  void store_settings(const settings::Settings& s) { store_row(settings::to_json(s)); }
  void store_row(const std::string& text) {
    FILE* sql = ::popen(("sqlite3 '" + (dir / "app.db").string() + "'").c_str(), "w");
    ASSERT_NE(sql, nullptr);
    std::fprintf(sql, "INSERT OR REPLACE INTO settings(key, value) VALUES('app', '%s');\n", text.c_str());
    ASSERT_EQ(::pclose(sql), 0);
  }
  std::string call(const std::string& command) { return h.answer(command); }
};

settings::SourceAlias alias(settings::SavedKind kind, std::string nickname) {
  settings::SourceAlias a;
  a.id = "alias-" + nickname;
  a.kind = kind;
  a.nickname = std::move(nickname);
  return a;
}

}  // namespace

TEST(SourceCommands, MonitorsComeInReadingOrderWithTheirNicknames) {
  VELTO_REQUIRE_DISPLAY();
  SourcesDesk d;
  ASSERT_TRUE(d.right_then_left());
  auto s = settings::default_settings();
  auto left = alias(settings::SavedKind::Monitor, "");
  left.monitor_path = "randr-monitor:LEFT";
  s.source_aliases = {left};
  d.store_settings(s);
  EXPECT_EQ(
      d.call("list_monitors"),
      R"([{"index":2,"name":"Monitor 2","width":1920,"height":1080,"nickname":"","device_path":"randr-monitor:LEFT","ordinal":1},)"
      R"({"index":1,"name":"Monitor 1","width":1920,"height":1080,"nickname":null,"device_path":"randr-monitor:RIGHT","ordinal":2}])");
  // A settings row that cannot be read gives no nicknames, not a failure.
  d.store_row("{broken");
  EXPECT_NE(d.call("list_monitors").find(R"("nickname":null,"device_path":"randr-monitor:LEFT","ordinal":1)"),
            std::string::npos);
}

TEST(SourceCommands, WindowsKeepTheListingOrderAndMatchAliasesByProcess) {
  VELTO_REQUIRE_DISPLAY();
  SourcesDesk d;
  auto s = settings::default_settings();
  auto book = alias(settings::SavedKind::Window, "Order book");
  book.process_name = "velto-x-test-client";
  book.keyword = "orders";
  s.source_aliases = {book};
  d.store_settings(s);
  EXPECT_EQ(d.call("list_windows"), "[]");

  velto_testing::XTestClient client{VELTO_X_TEST_CLIENT};
  const auto orders = client.open("a 320x240+100+100 title=Orders - SIM-1");
  // The same title under another process (the X server's own).
  const auto other =
      client.open("b 200x100+500+100 pid=" + std::to_string(d.server.pid()) + " title=Orders - SIM-1");
  // Top of the stacking order first, as listed.
  EXPECT_EQ(
      d.call("list_windows"),
      R"([{"hwnd":)" + std::to_string(other) +
          R"(,"title":"Orders - SIM-1","process_name":"Xvfb","width":200,"height":100,"nickname":null},)"
          R"({"hwnd":)" +
          std::to_string(orders) +
          R"(,"title":"Orders - SIM-1","process_name":"velto-x-test-client","width":320,"height":240,"nickname":"Order book"}])");
}

TEST(SourceCommands, AutoResumeStartsNothingWithoutSavedSourcesOnScreen) {
  VELTO_REQUIRE_DISPLAY();
  SourcesDesk d;
  EXPECT_EQ(d.call("auto_resume"), R"({"resumed":[],"skipped":[]})");

  auto s = settings::default_settings();
  settings::SavedSource chart;
  chart.kind = settings::SavedKind::Window;
  chart.label = "Chart";
  chart.process_name = "no-such-platform";
  chart.title = "ES 1 min";
  s.resume_sources = {chart};
  d.store_settings(s);
  EXPECT_EQ(d.call("auto_resume"), R"({"resumed":[],"skipped":["Chart"]})");
  s.auto_resume_enabled = false;
  d.store_settings(s);
  EXPECT_EQ(d.call("auto_resume"), R"({"resumed":[],"skipped":[]})");
  EXPECT_FALSE(app::recorder::recording_active(d.ctx->core.recorder->recorder));
}

TEST(SourceCommands, TheSourceOrderPutsSavedEntriesFirstAndSkipsOnesNotOnScreen) {
  const std::vector<capture_layer::MonitorInfo> monitors{
      {.name = "Right",
       .device_path = "randr-monitor:B",
       .index = 1,
       .width = 1920,
       .height = 1080,
       .x = 1920},
      {.name = "Left", .device_path = "randr-monitor:A", .index = 2, .width = 1920, .height = 1080, .x = 0},
  };
  const std::vector<capture_layer::WindowInfo> windows{
      {.title = "Chart ES", .process_name = "platform", .hwnd = 77, .width = 800, .height = 600},
      {.title = "Orders", .process_name = "platform", .hwnd = -5, .width = 400, .height = 300},
  };
  const std::string left = R"({"position":1,"source_id":"monitor-2","kind":"monitor","process_name":null,)"
                           R"("keyword":null,"device_path":"randr-monitor:A"})";
  const std::string right = R"({"position":2,"source_id":"monitor-1","kind":"monitor","process_name":null,)"
                            R"("keyword":null,"device_path":"randr-monitor:B"})";
  // Only an unconnected monitor saved: the plain order, positions without gaps.
  EXPECT_EQ(
      source_order_json(monitors, windows, {settings::SourceOrderEntry::monitor("randr-monitor:gone")}),
      "[" + left + "," + right +
          R"(,{"position":3,"source_id":"window:77","kind":"window","process_name":"platform",)"
          R"("keyword":"Chart ES","device_path":null},{"position":4,"source_id":"window:-5","kind":"window",)"
          R"("process_name":"platform","keyword":"Orders","device_path":null}])");
  // A saved window and the right monitor come first; without windows only monitors are left.
  const auto saved = std::vector{settings::SourceOrderEntry::window("platform", "orders"),
                                 settings::SourceOrderEntry::monitor("randr-monitor:B")};
  const std::string ordered = source_order_json(monitors, windows, saved);
  EXPECT_TRUE(ordered.starts_with(R"([{"position":1,"source_id":"window:-5","kind":"window")")) << ordered;
  EXPECT_NE(ordered.find(R"({"position":2,"source_id":"monitor-1")"), std::string::npos) << ordered;
  EXPECT_NE(ordered.find(R"({"position":3,"source_id":"monitor-2")"), std::string::npos) << ordered;
  EXPECT_NE(ordered.find(R"({"position":4,"source_id":"window:77")"), std::string::npos) << ordered;
  EXPECT_EQ(source_order_json(monitors, {}, saved),
            "[" +
                std::string(R"({"position":1,"source_id":"monitor-1","kind":"monitor","process_name":null,)"
                            R"("keyword":null,"device_path":"randr-monitor:B"})") +
                R"(,{"position":2,"source_id":"monitor-2","kind":"monitor","process_name":null,)"
                R"("keyword":null,"device_path":"randr-monitor:A"}])");
}
