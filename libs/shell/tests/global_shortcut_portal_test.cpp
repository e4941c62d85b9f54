// The marker hotkey as the desktop portal's GlobalShortcuts takes it, and the note where the X key
// grabs stand in for that portal on a Wayland desktop.

#include <gtest/gtest.h>

#include "shell/global_shortcut/global_shortcut.hpp"

namespace {

using namespace shell::global_shortcut;

TEST(PortalTrigger, ModifiersInTheSpecsOrderAndKeysByTheirXkbNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"CmdOrCtrl+Shift+T", "CTRL+SHIFT+t"},
      {"Alt+F5", "ALT+F5"},
      {"Super+Ctrl+Space", "CTRL+LOGO+space"},
      {"Shift+PageDown", "SHIFT+Page_Down"},
      {"Ctrl+Alt+7", "CTRL+ALT+7"},
      {"Ctrl+Quote", "CTRL+apostrophe"},
  };
  for (const auto& [text, trigger] : cases) {
    SCOPED_TRACE(text);
    auto parsed = parse_accelerator(text);
    ASSERT_TRUE(parsed) << parsed.error().chain();
    EXPECT_EQ(portal_trigger(*parsed), trigger);
  }
}

TEST(PortalTrigger, AnX11DesktopKeepsTheKeyGrabsWithoutANote) {
  // Without a Wayland session the portal is not asked and the hotkey reaches every window.
  auto keys = open_desktop_global_shortcuts(false);
  EXPECT_EQ(hotkey_scope_note(), std::nullopt);
  (void)keys;
}

}  // namespace
