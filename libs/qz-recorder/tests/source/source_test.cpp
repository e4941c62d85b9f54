#include <gtest/gtest.h>

#include "qz_recorder/source/source.hpp"
#include "velto_log/log.hpp"

using namespace qz_recorder;
using capture_layer::MonitorInfo;

namespace {

class ScriptedDisplays final : public capture_layer::Displays {
 public:
  std::vector<MonitorInfo> monitors;
  velto_base::Result<std::vector<MonitorInfo>> list_monitors() override { return monitors; }
  velto_base::Result<capture_layer::MonitorTarget> monitor_target(std::uint64_t) override {
    return velto_base::fail("unused");
  }
  velto_base::Result<std::vector<capture_layer::WindowInfo>> list_windows() override { return {}; }
  std::optional<capture_layer::WindowExtent> window_extent(std::int64_t hwnd) override {
    if (hwnd == 1) return capture_layer::WindowExtent{0, 100};
    if (hwnd == 2) return capture_layer::WindowExtent{640, 480};
    return std::nullopt;
  }
  bool is_minimized(std::int64_t) override { return false; }
};

std::vector<std::string> changes(const velto_log::testing::Capture& log) {
  std::vector<std::string> out;
  for (const auto& e : log.events()) {
    if (e.message != "monitor identity: enumeration changed") continue;
    EXPECT_EQ(e.level, velto_log::Level::Info);
    for (const auto& f : e.fields) {
      if (f.name == "monitors") out.push_back(f.value);
    }
  }
  return out;
}

}  // namespace

TEST(Source, SummaryLines) {
  struct Case {
    std::vector<MonitorInfo> monitors;
    const char* summary;
  } cases[] = {
      {{}, ""},
      {{{"Monitor 1", "randr-monitor:MON-A", 1, 1920, 1080, 0, 0}},
       "1:Monitor 1:randr-monitor:MON-A:1920x1080@0,0"},
      {{{"DELL U2415", "randr:DP-1#edid10ac:a040", 1, 1920, 1200, 0, 0},
        {"", std::nullopt, 2, 1280, 1024, -1280, 0}},
       "1:DELL U2415:randr:DP-1#edid10ac:a040:1920x1200@0,0 | 2::-:1280x1024@-1280,0"},
      // Longer than 24 bytes: the tail only.
      {{{"Monitor 1", "randr:DisplayPort-10#edid10ac:a040", 1, 3840, 2160, 0, 0}},
       "1:Monitor 1:layPort-10#edid10ac:a040:3840x2160@0,0"},
      // The tail starts inside "é" (2 bytes): it moves to the next character.
      {{{"Monitor 1", "randr-monitor:é12345678901234567890123", 1, 10, 10, 0, 0}},
       "1:Monitor 1:12345678901234567890123:10x10@0,0"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(source::enumeration_summary(c.monitors), c.summary);
}

TEST(Source, EnumerationChangesAreLoggedOnce) {
  velto_log::testing::Capture log;
  ScriptedDisplays displays;
  // A name no other test uses, so the first listing differs from whatever came before.
  displays.monitors = {{"EnumerationChangesAreLoggedOnce", "randr-monitor:A", 1, 1920, 1080, 0, 0},
                       {"Monitor 2", "randr-monitor:B", 2, 1920, 1080, 1920, 0}};
  auto first = source::list_monitors(displays);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, displays.monitors);
  ASSERT_TRUE(source::list_monitors(displays));
  ASSERT_EQ(changes(log).size(), 1u);
  EXPECT_EQ(changes(log)[0], source::enumeration_summary(displays.monitors));

  displays.monitors.pop_back();  // unplugged
  ASSERT_TRUE(source::list_monitors(displays));
  ASSERT_TRUE(source::list_monitors(displays));
  ASSERT_EQ(changes(log).size(), 2u);
  EXPECT_EQ(changes(log)[1], "1:EnumerationChangesAreLoggedOnce:randr-monitor:A:1920x1080@0,0");
}

TEST(Source, WindowRect) {
  ScriptedDisplays displays;
  EXPECT_FALSE(source::window_rect(displays, 1));  // 0 wide
  EXPECT_TRUE(source::window_rect(displays, 2));
  EXPECT_FALSE(source::window_rect(displays, 3));  // closed
}
