#include <gtest/gtest.h>

#include "bus_support.hpp"
#include "shell/dialog/dialog.hpp"
#include "shell/window/webview_window.hpp"
#include "velto_testing/temp_dir.hpp"

namespace {
using shell_test::pump_until;

// Answers the dialog as a user would: find it, focus it, press the key; again until it answers
// (a key pressed before the dialog takes input is lost).
template <class Answered>
bool answer_dialog(const std::string& title, const std::string& key, Answered answered) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    shell_test::run_pumping({"sh", "-c",
                             "xdotool search --sync --onlyvisible --name '^" + title +
                                 "$' windowfocus --sync sleep 0.3 key " + key});
    if (pump_until(answered, std::chrono::seconds(2))) return true;
  }
  return false;
}

TEST(Dialogs, SaveAndFolderDialogsAnswerWithTheChosenPathOrNothing) {
  SHELL_REQUIRE_SERVICES();
  velto_testing::TempDir tmp;
  std::filesystem::create_directories(tmp / "exports");
  ::setenv("GTK_USE_PORTAL", "0", 1);
  shell_test::gtk_loop();
  auto window = shell::window::open_webview_window({"main", "Velto", 1280, 800}, {});
  ASSERT_TRUE(window);
  auto dialogs = shell::dialog::open_file_dialogs(*window);
  ASSERT_TRUE(dialogs);

  std::optional<std::optional<std::filesystem::path>> saved;
  (*dialogs)->pick_save(
      {"Export trades", tmp / "exports" / "velto-trades-2026-12-15.csv", {{"CSV", {"csv"}}}},
      [&](std::optional<std::filesystem::path> p) { saved = std::move(p); });
  // The proposed name, as it stands.
  ASSERT_TRUE(answer_dialog("Export trades", "Return", [&] { return saved.has_value(); }));
  EXPECT_EQ(*saved, tmp / "exports" / "velto-trades-2026-12-15.csv");

  saved.reset();
  (*dialogs)->pick_save({"Export trades", std::filesystem::path("x.csv"), {}},
                        [&](std::optional<std::filesystem::path> p) { saved = std::move(p); });
  ASSERT_TRUE(answer_dialog("Export trades", "Escape", [&] { return saved.has_value(); }));
  EXPECT_EQ(*saved, std::nullopt);

  std::optional<std::vector<std::filesystem::path>> opened;
  (*dialogs)->pick_open({"Choose the clips folder", true, false, tmp / "exports", {}},
                        [&](std::vector<std::filesystem::path> p) { opened = std::move(p); });
  ASSERT_TRUE(answer_dialog("Choose the clips folder", "Escape", [&] { return opened.has_value(); }));
  EXPECT_TRUE(opened->empty());
}

}  // namespace
