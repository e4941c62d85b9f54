#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "gui_support.hpp"
#include "shell/global_shortcut/global_shortcut.hpp"

namespace {
using namespace std::chrono_literals;
namespace gs = shell::global_shortcut;

TEST(Accelerator, ReadsTheShortcutTexts) {
  const struct {
    const char* text;
    const char* canonical;
  } ok[] = {
      {"CmdOrCtrl+Shift+T", "Ctrl+Shift+T"},
      {"shift + cmdorctrl + t", "Ctrl+Shift+T"},
      {"CommandOrControl+Alt+5", "Ctrl+Alt+5"},
      {"Super+Alt+Shift+Ctrl+KeyZ", "Ctrl+Alt+Shift+Super+Z"},
      {"F9", "F9"},
      {"Option+F24", "Alt+F24"},
      {"Ctrl+Digit0", "Ctrl+0"},
      {"Ctrl+Space", "Ctrl+Space"},
      {"Control+ArrowUp", "Ctrl+Up"},
      {"Meta+Esc", "Super+Escape"},
  };
  for (const auto& c : ok) {
    auto a = gs::parse_accelerator(c.text);
    ASSERT_TRUE(a) << c.text << ": " << a.error().message();
    EXPECT_EQ(a->canonical(), c.canonical) << c.text;
  }
  const struct {
    const char* text;
    const char* error;
  } bad[] = {
      {"", "empty shortcut"},
      {"Ctrl+Shift", "shortcut \"Ctrl+Shift\" has no key"},
      {"Ctrl+A+B", "shortcut \"Ctrl+A+B\" has more than one key"},
      {"Ctrl++T", "shortcut \"Ctrl++T\" has an empty part"},
      {"Hyper+T", "unknown key \"Hyper\" in shortcut \"Hyper+T\""},
      {"Ctrl+F25", "unknown key \"F25\" in shortcut \"Ctrl+F25\""},
  };
  for (const auto& c : bad) {
    auto a = gs::parse_accelerator(c.text);
    ASSERT_FALSE(a) << c.text;
    EXPECT_EQ(a.error().message(), c.error);
  }
}

bool xdotool(const std::string& keys) {
  return std::system(("xdotool key --delay 30 " + keys).c_str()) == 0;
}

bool wait_count(const std::atomic<int>& n, int want) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (n.load() < want && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(300ms);  // and no more than that
  return n.load() == want;
}

TEST(GlobalShortcutX11, FiresOncePerPressAlsoWithNumLockAndOnlyForItsCombination) {
  SHELL_REQUIRE_SERVICES();
  auto service = gs::open_global_shortcuts();
  ASSERT_TRUE(service) << service.error().message();
  std::atomic<int> fired{0};
  std::string seen;
  // A combination no other test of this suite uses: the tests share one display.
  ASSERT_TRUE((*service)->register_shortcut("CmdOrCtrl+Alt+Shift+K", [&](const gs::ShortcutEvent& e) {
    seen = e.accelerator;
    ++fired;
  }));
  EXPECT_TRUE((*service)->is_registered("ctrl+shift+alt+k"));
  ASSERT_TRUE(xdotool("ctrl+alt+shift+k"));
  EXPECT_TRUE(wait_count(fired, 1));
  EXPECT_EQ(seen, "CmdOrCtrl+Alt+Shift+K");
  ASSERT_TRUE(xdotool("ctrl+alt+k shift+k"));  // other combinations
  EXPECT_TRUE(wait_count(fired, 1));
  ASSERT_TRUE(xdotool("Num_Lock ctrl+alt+shift+k Num_Lock"));
  EXPECT_TRUE(wait_count(fired, 2));
  // Held down long enough for the keyboard to repeat it: still one press.
  ASSERT_EQ(std::system("xdotool keydown ctrl+alt+shift+k && sleep 1.2 && xdotool keyup ctrl+alt+shift+k"),
            0);
  EXPECT_TRUE(wait_count(fired, 3));
  // Registered twice: refused; unregistered: silent.
  auto twice = (*service)->register_shortcut("Ctrl+Alt+Shift+K", [](const gs::ShortcutEvent&) {});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "Ctrl+Alt+Shift+K is already registered");
  ASSERT_TRUE((*service)->unregister("CmdOrCtrl+Alt+Shift+K"));
  EXPECT_FALSE((*service)->is_registered("CmdOrCtrl+Alt+Shift+K"));
  ASSERT_TRUE(xdotool("ctrl+alt+shift+k"));
  EXPECT_TRUE(wait_count(fired, 3));
  EXPECT_FALSE((*service)->unregister("CmdOrCtrl+Alt+Shift+K"));
}

TEST(GlobalShortcutX11, ACombinationHeldByAnotherProgramIsRefused) {
  SHELL_REQUIRE_SERVICES();
  auto holder = gs::open_global_shortcuts();
  auto second = gs::open_global_shortcuts();
  ASSERT_TRUE(holder);
  ASSERT_TRUE(second);
  ASSERT_TRUE((*holder)->register_shortcut("Ctrl+Alt+Shift+J", [](const gs::ShortcutEvent&) {}));
  auto refused = (*second)->register_shortcut("CmdOrCtrl+Alt+Shift+J", [](const gs::ShortcutEvent&) {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "CmdOrCtrl+Alt+Shift+J is already in use by another application");
  EXPECT_FALSE((*second)->is_registered("CmdOrCtrl+Alt+Shift+J"));
  auto unknown = (*second)->register_shortcut("Ctrl+Bogus", [](const gs::ShortcutEvent&) {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown key \"Bogus\" in shortcut \"Ctrl+Bogus\"");
  ASSERT_TRUE((*holder)->unregister_all());
  EXPECT_TRUE((*second)->register_shortcut("CmdOrCtrl+Alt+Shift+J", [](const gs::ShortcutEvent&) {}));
}

}  // namespace
