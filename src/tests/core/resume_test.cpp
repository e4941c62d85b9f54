#include "resume/resume.hpp"

#include <gtest/gtest.h>

namespace {

namespace resume = app::resume;
using capture_layer::MonitorInfo;
using capture_layer::WindowInfo;
using qz_core::settings::Favorite;
using qz_core::settings::SavedKind;
using qz_core::settings::SavedSource;

SavedSource window(std::string label, std::string process, std::optional<std::string> title) {
  return {SavedKind::Window, std::move(label),   std::nullopt,
          std::nullopt,      std::move(process), std::move(title)};
}
SavedSource monitor(std::string label, std::optional<std::uint64_t> index, std::optional<std::string> path) {
  return {SavedKind::Monitor, std::move(label), index, std::move(path), std::nullopt, std::nullopt};
}

TEST(Resume, TitlesNormaliseAndMatchByPrefix) {
  EXPECT_EQ(resume::normalize_title("  Chart \u2003 – \tES 03-25 "), "chart – es 03-25");
  EXPECT_EQ(resume::normalize_title("ÉCHART"), "échart");
  const struct {
    const char* saved;
    const char* live;
    bool match;
  } cases[] = {
      {"Chart - ES", "chart - es 03-25", true},
      {"Chart - ES", "Chart", true},
      {"Chart - ES", "ES Chart", false},
      {"Chart - ES 06-25", "Chart - ES 03-25", false},
      {"", "anything", true},
      {"   ", "anything", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resume::titles_match(c.saved, c.live), c.match) << c.saved << " / " << c.live;
  EXPECT_EQ(resume::common_prefix_chars("éa", "éb"), 1u);
  EXPECT_EQ(resume::common_prefix_chars("abc", "abc"), 3u);
}

TEST(Resume, WindowsMatchByProcessAsciiCaseAndBestTitle) {
  const std::vector<WindowInfo> live = {{"Chart - ES 03-25", "tradingapp.exe", 1},
                                        {"Chart - NQ 03-25", "tradingapp.exe", 2},
                                        {"Chart", "éditor", 3}};
  const resume::TakenHandles none;
  EXPECT_EQ(resume::best_window_match("TradingApp.exe", "Chart - NQ", live, none), 2);
  EXPECT_EQ(resume::best_window_match("TradingApp.exe", "Chart", live, none), 1);  // tie: the earlier one
  EXPECT_EQ(resume::best_window_match("Éditor", "Chart", live, none), std::nullopt);
  EXPECT_EQ(resume::best_window_match("", "Chart", live, none), std::nullopt);
  EXPECT_EQ(resume::best_window_match("tradingapp.exe", "Chart - ES 06-25", live, none), std::nullopt);
  EXPECT_EQ(resume::best_window_match("tradingapp.exe", "Chart", live, {1}), 2);
}

TEST(Resume, SavedSourcesResolveInOrder) {
  const std::vector<MonitorInfo> monitors = {{"Monitor 1", "edid:a", 1},
                                             {"Monitor 2", std::nullopt, 2},
                                             {"Dell", "edid:dup", 3},
                                             {"Side", "edid:dup", 4}};
  const std::vector<WindowInfo> windows = {{"Chart - ES", "app", 10}, {"Chart - ES", "app", 11}};
  const std::vector<SavedSource> saved = {
      window("ES one", "app", "Chart - ES"),
      window("ES two", "app", "Chart - ES"),
      window("ES three", "app", "Chart - ES"),
      monitor("By path", 9, "edid:a"),
      monitor("Dup path", 3, "edid:dup"),
      monitor("Gone path", 1, "edid:zzz"),
      monitor("Monitor 2", 2, std::nullopt),
      monitor("Dell", 2, std::nullopt),
      monitor("No index", std::nullopt, std::nullopt),
  };
  const auto r = resume::resolve_sources(saved, monitors, windows);
  EXPECT_EQ(r.resolved, (std::vector<resume::ResolvedSource>{{"window:10", "ES one", true},
                                                             {"window:11", "ES two", true},
                                                             {"monitor-1", "By path", false},
                                                             {"monitor-2", "Monitor 2", false},
                                                             {"monitor-3", "Dell", false}}));
  EXPECT_EQ(r.unresolved, (std::vector<std::string>{"ES three", "Dup path", "Gone path", "No index"}));
}

TEST(Resume, FavouritesComeFirstAndWinDuplicates) {
  const std::vector<MonitorInfo> monitors = {{"Monitor 1", "edid:a", 1}, {"Monitor 2", std::nullopt, 2}};
  const std::vector<WindowInfo> windows = {{"Orders", "App", 10}, {"Chart ES", "app", 11}};
  const std::vector<Favorite> favorites = {
      {"f1", SavedKind::Window, "Any app", std::nullopt, std::nullopt, "app", std::nullopt},
      {"f2", SavedKind::Window, "Next app", std::nullopt, std::nullopt, "APP", std::string("")},
      {"f3", SavedKind::Window, "Third", std::nullopt, std::nullopt, "app", std::nullopt},
      {"f4", SavedKind::Monitor, "Main", 7, std::string("edid:a"), std::nullopt, std::nullopt},
      {"f5", SavedKind::Monitor, "Main again", 1, std::nullopt, std::nullopt, std::nullopt},
      {"f6", SavedKind::Monitor, "Gone", 5, std::nullopt, std::nullopt, std::nullopt},
  };
  const std::vector<SavedSource> saved = {monitor("Saved main", std::nullopt, "edid:a"),
                                          window("Chart", "app", "Chart"), window("Third", "nothing", "x")};
  const auto r = resume::resolve_watch_set(favorites, saved, monitors, windows);
  EXPECT_EQ(r.resolved, (std::vector<resume::ResolvedSource>{{"window:10", "Any app", true},
                                                             {"window:11", "Next app", true},
                                                             {"monitor-1", "Main", false}}));
  EXPECT_EQ(r.unresolved, (std::vector<std::string>{"Third", "Main again", "Gone"}));
}

}  // namespace
