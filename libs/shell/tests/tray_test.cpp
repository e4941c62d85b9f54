#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "bus_support.hpp"
#include "shell/icon/png.hpp"
#include "shell/tray/tray.hpp"
#include "velto_log/log.hpp"
#include "velto_testing/temp_dir.hpp"

namespace {
using shell_test::pump_until;
using shell_test::run_pumping;

shell::tray::TrayConfig velto_tray(std::vector<std::string>* chosen) {
  shell::tray::TrayConfig config;
  config.icon = shell::icon::default_window_icon();
  config.menu = {{"show", "Open Velto"}, {"quit", "Quit"}};
  config.on_menu_event = [chosen](const std::string& id) { chosen->push_back(id); };
  return config;
}

std::optional<std::string> property(const std::string& service, const std::string& path,
                                    const std::string& name) {
  auto out = run_pumping({"gdbus", "call", "--session", "--dest", service, "--object-path", path, "--method",
                          "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", name});
  if (!out) return std::nullopt;
  // "(<'text'>,)\n" -> text
  std::smatch m;
  if (std::regex_search(*out, m, std::regex("<'([^']*)'>"))) return m[1].str();
  if (std::regex_search(*out, m, std::regex("<objectpath '([^']*)'>"))) return m[1].str();
  return *out;
}

TEST(Tray, RegistersWithTheWatcherAndServesIconTitleAndMenu) {
  SHELL_REQUIRE_SERVICES();
  velto_testing::TempDir tmp;
  shell_test::TrayDesktop desktop(tmp / "items");
  ASSERT_TRUE(desktop.ready());
  shell_test::gtk_loop();
  std::vector<std::string> chosen;
  auto tray = shell::tray::open_tray(velto_tray(&chosen));
  ASSERT_TRUE(tray) << tray.error().message();
  ASSERT_TRUE(pump_until([&] { return (*tray)->host_connected(); }));
  const auto item = desktop.item();
  ASSERT_TRUE(item);
  const auto& [service, path] = *item;
  ASSERT_FALSE(service.empty());

  EXPECT_EQ(property(service, path, "Id"), "velto");
  EXPECT_EQ(property(service, path, "Status"), "Active");
  const auto theme = property(service, path, "IconThemePath");
  ASSERT_TRUE(theme);
  EXPECT_EQ(property(service, path, "IconName"), "velto-tray-1");
  auto first = shell::icon::read_png(std::filesystem::path(*theme) / "velto-tray-1.png");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, shell::icon::default_window_icon());

  // The tooltip text is the indicator's title; a new image gets a new icon name.
  ASSERT_TRUE((*tray)->set_tooltip("Velto — Recording · 2 sources"));
  EXPECT_EQ(property(service, path, "Title"), "Velto — Recording · 2 sources");
  auto red = shell::icon::default_window_icon();
  for (std::size_t i = 0; i < red.rgba.size(); i += 4)
    red.rgba[i] = 0xe5;
  ASSERT_TRUE((*tray)->set_icon(red));
  EXPECT_EQ(property(service, path, "IconName"), "velto-tray-2");
  EXPECT_EQ(*shell::icon::read_png(std::filesystem::path(*theme) / "velto-tray-2.png"), red);

  // The menu lists "Open Velto" above "Quit"; choosing an item reaches the handler with its id.
  const auto menu_path = property(service, path, "Menu");
  ASSERT_TRUE(menu_path);
  auto layout = run_pumping({"gdbus", "call", "--session", "--dest", service, "--object-path", *menu_path,
                             "--method", "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]"});
  ASSERT_TRUE(layout);
  const auto open_at = layout->find("'Open Velto'"), quit_at = layout->find("'Quit'");
  ASSERT_NE(open_at, std::string::npos) << *layout;
  ASSERT_NE(quit_at, std::string::npos) << *layout;
  EXPECT_LT(open_at, quit_at);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*layout, m, std::regex(R"(\((\d+), \{[^}]*'label': <'Quit'>)"))) << *layout;
  ASSERT_TRUE(
      run_pumping({"gdbus", "call", "--session", "--dest", service, "--object-path", *menu_path, "--method",
                   "com.canonical.dbusmenu.Event", m[1].str(), "clicked", "<int32 0>", "0"}));
  EXPECT_TRUE(pump_until([&] { return !chosen.empty(); }));
  EXPECT_EQ(chosen, std::vector<std::string>{"quit"});
}

TEST(Tray, WithoutATrayHostItIsLoggedAndNotFatal) {
  SHELL_REQUIRE_SERVICES();
  shell_test::PrivateBus bus;
  velto_log::testing::Capture logs;
  shell_test::gtk_loop();
  std::vector<std::string> chosen;
  auto tray = shell::tray::open_tray(velto_tray(&chosen));
  ASSERT_TRUE(tray) << tray.error().message();
  EXPECT_TRUE(pump_until([&] {
    return logs.contains(velto_log::Level::Warn,
                         "tray: no tray host on the session bus; the tray icon is not shown");
  }));
  EXPECT_FALSE((*tray)->host_connected());
  EXPECT_TRUE((*tray)->set_tooltip("Velto — Idle"));
  EXPECT_TRUE((*tray)->set_icon(shell::icon::default_window_icon()));
}

}  // namespace
