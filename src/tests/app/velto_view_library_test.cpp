// The Library in the program's own WebKitGTK view on a journal of some size (60 round trips, a
// tagged moment, every clip state): the stats strip against the journal's own rows, and a ready
// row reached with Tab and opened with Enter, as real keys from the X server.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "bus_support.hpp"
#include "velto_view.hpp"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app_test::logs;
using app_test::VeltoView;
using shell_test::pump_until;
using shell_test::sh;

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
    s.pop_back();
  return s;
}

TEST_F(VeltoView, TheLibraryOfASeededJournalShowsItsFiguresAndOpensARowByKeyboard) {
  if (!fs::exists(VELTO_NODE) || !fs::exists("/usr/bin/sqlite3"))
    GTEST_SKIP() << "needs node and sqlite3 to seed the journal";
  start();
  if (HasFatalFailure()) return;
  close_notice();
  // The program made the journal's tables; the seeder fills them while it runs.
  ASSERT_EQ(sh(fmt::format("VELTO_SEED='{}' '{}' '{}/seed.mjs' library '{}' 2>&1", VELTO_SEED, VELTO_NODE,
                           VELTO_WALKS_DIR, data_.string())),
            "seeded\n");

  // The figures from the seeded rows: all listed rows count, scratches are neither wins nor losses.
  const std::string db = (data_ / "app.db").string();
  const auto row = trimmed(sh("sqlite3 -cmd '.timeout 5000' -separator ' ' " + db +
                              " \"SELECT count(*), sum(pnl_points > 0), sum(pnl_points < 0), "
                              "sum(CAST(round(pnl_points * 100) AS INTEGER)) FROM trades\""));
  long count = 0, wins = 0, losses = 0, cents = 0;
  ASSERT_EQ(std::sscanf(row.c_str(), "%ld %ld %ld %ld", &count, &wins, &losses, &cents), 4) << row;
  ASSERT_GT(cents, 0);
  ASSERT_EQ(count, 61);
  const auto points = [](double v) { return fmt::format("▲+{:.1f}", v); };
  const std::string want = fmt::format(
      R"(ok ["{}","{} avg / trade","{}","all time","{}%","{}W · {}L"])", points(cents / 100.0),
      points(cents / 100.0 / static_cast<double>(count)), count,
      std::lround(100.0 * static_cast<double>(wins) / static_cast<double>(wins + losses)), wins, losses);

  // The list re-reads every 4 s: the seeded rows show at the next refresh.
  const std::string figures =
      "[...document.querySelectorAll('.lib-stats .lib-stat')].flatMap(s => "
      "[s.querySelector('.lib-stat-value').textContent, s.querySelector('.lib-stat-sub').textContent])";
  std::string shown;
  EXPECT_TRUE(pump_until(
      [&] {
        shown = page(figures);
        return shown == want;
      },
      30s))
      << shown << " want " << want << "\n"
      << logs(data_ / "logs");
  EXPECT_EQ(page("document.querySelector('table.lib-table').getAttribute('aria-rowcount')"),
            fmt::format(R"(ok "{}")", count + 1));

  // Tab from the last sort header to the first ready row; the newest trade is still being cut,
  // so the keys pass its picker and trash on the way.
  const unsigned long id = app_test::main_window_id();
  ASSERT_NE(id, 0u);
  const std::string window = std::to_string(id);
  EXPECT_EQ(page("(document.querySelector('th:nth-last-child(2) button').focus(), "
                 "document.activeElement.textContent.startsWith('Dur'))"),
            "ok true");
  std::string at;
  for (int tabs = 0; tabs < 20; ++tabs) {
    sh("xdotool windowfocus --sync " + window + " key --clearmodifiers Tab");
    at = page(
        "document.activeElement.matches('tr.lib-row--open') ? document.activeElement === "
        "document.querySelector('tr.lib-row--open') : document.activeElement.tagName");
    if (at == "ok true" || at == "ok false") break;
  }
  ASSERT_EQ(at, "ok true") << "Tab stops elsewhere than the first ready row";
  // The window's picture trails the page by a frame or more; the picture is only kept.
  shell_test::pump_for(1s);
  EXPECT_TRUE(shows({0x12, 0x14, 0x17}, "velto-view-library.png"));
  const auto label = page("document.activeElement.getAttribute('aria-label')");
  sh("xdotool windowfocus --sync " + window + " key --clearmodifiers Return");
  EXPECT_TRUE(pump_until(
      [&] {
        return page(
                   "!!document.querySelector('header.review-header') && "
                   "[...document.querySelectorAll('button')]"
                   ".some(b => b.textContent === '← Library')") == "ok true";
      },
      15s))
      << label;
  // Its one clip plays in the view.
  EXPECT_TRUE(pump_until(
      [&] {
        return page("[...document.querySelectorAll('video')].map(v => v.readyState >= 2).join()") ==
               R"(ok "true")";
      },
      30s))
      << page(
             "[...document.querySelectorAll('video')].map(v => [v.readyState, v.currentSrc, v.error?.code])");
  // The deck knows the clip's length (4 s as seeded).
  std::string deck;
  EXPECT_TRUE(pump_until(
      [&] {
        deck = page("document.querySelector('.deck-timecode')?.textContent");
        return deck == R"(ok "0:00 / 0:04")";
      },
      10s))
      << deck << " "
      << page("[...document.querySelectorAll('video')].map(v => [v.readyState, v.duration, v.currentSrc])");
  shell_test::pump_for(1s);
  EXPECT_TRUE(shows({0x12, 0x14, 0x17}, "velto-view-library-review.png"));
}

}  // namespace
