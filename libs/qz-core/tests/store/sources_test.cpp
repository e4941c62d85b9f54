#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/settings_test_util.hpp"
#include "velto_base/uuid.hpp"

namespace settings = qz_core::settings;

using namespace store_test;
using qz_core::settings::Favorite;
using qz_core::settings::SavedKind;
using qz_core::settings::SavedSource;
using qz_core::settings::SourceAlias;
using qz_core::settings::SourceOrderEntry;
using Order = std::vector<settings::SourceOrderEntry>;
using Texts = std::vector<std::string>;

namespace {

settings::SourceOrderEntry mon(std::string path) {
  return settings::SourceOrderEntry::monitor(std::move(path));
}
settings::SourceOrderEntry win(std::string process, std::string keyword) {
  return settings::SourceOrderEntry::window(std::move(process), std::move(keyword));
}

settings::SourceAlias monitor_alias(std::string id, std::optional<std::uint64_t> index,
                                    std::optional<std::string> path, std::string nickname = "Desk") {
  return {std::move(id),   settings::SavedKind::Monitor, std::nullopt, std::nullopt, index,
          std::move(path), std::move(nickname)};
}
settings::SourceAlias window_alias(std::string id, std::optional<std::string> process,
                                   std::optional<std::string> keyword, std::string nickname = "Chart") {
  return {std::move(id), settings::SavedKind::Window, std::move(process), std::move(keyword), std::nullopt,
          std::nullopt,  std::move(nickname)};
}

}  // namespace

TEST(StoreSourceOrder, TheGivenEntriesComeFirstThenTheStoredOnes) {
  struct Case {
    const char* name;
    Order stored;
    Texts monitor_order;
    Order given;
    Order want;
  };
  const Case cases[] = {
      {"a window entry with an empty keyword is dropped", {}, {}, {win("p", "")}, {}},
      {"repeated given entries are dropped",
       {},
       {},
       {mon("A"), mon("A"), win("p", "k")},
       {mon("A"), win("p", "k")}},
      {"a given entry moves to the front", {mon("A"), mon("B")}, {}, {mon("B")}, {mon("B"), mon("A")}},
      {"nothing given keeps the stored order", {mon("A"), mon("B")}, {}, {}, {mon("A"), mon("B")}},
      {"the legacy order stands in for an empty one", {}, {"A", "B"}, {}, {mon("A"), mon("B")}},
      {"the legacy order follows the given entries",
       {},
       {"A", "B"},
       {mon("C")},
       {mon("C"), mon("A"), mon("B")}},
      {"a stored order makes the legacy one count for nothing", {win("p", "k")}, {"A"}, {}, {win("p", "k")}},
      {"entries are untrimmed and compared byte for byte",
       {mon("A")},
       {},
       {mon(" A "), mon("   "), mon("")},
       {mon(" A "), mon("A")}},
      {"windows with one process and two keywords are both kept",
       {},
       {},
       {win("p", "k1"), win("p", "k2"), win("p", "k1")},
       {win("p", "k1"), win("p", "k2")}},
      {"blank window fields are dropped", {win(" ", "k")}, {}, {win("p", "\u3000")}, {}},
      {"blank and repeated stored entries are dropped too",
       {mon("A"), mon(" "), mon("A"), win("p", "k")},
       {},
       {},
       {mon("A"), win("p", "k")}},
      {"a monitor and a window never equal each other",
       {mon("p")},
       {},
       {win("p", "p")},
       {win("p", "p"), mon("p")}},
  };
  SettingsJournal j;
  for (const auto& c : cases) {
    settings::Settings s;
    s.source_order = c.stored;
    s.monitor_order = c.monitor_order;
    j.put(s);
    ASSERT_TRUE(store::set_source_order(j.store, c.given)) << c.name;
    settings::Settings after = j.stored();
    EXPECT_EQ(after.source_order, c.want) << c.name;
    EXPECT_EQ(after.monitor_order, c.monitor_order) << c.name;
    EXPECT_EQ(*store::load_source_order(j.store), c.want) << c.name;
  }
}

TEST(StoreSourceOrder, NothingStoredAndNothingKeptStillWritesTheDefaults) {
  SettingsJournal j;
  ASSERT_TRUE(store::set_source_order(j.store, {win("p", "")}));
  EXPECT_EQ(j.stored(), settings::default_settings());
}

TEST(StoreSourceOrder, ClearingEmptiesBothOrders) {
  SettingsJournal j;
  settings::Settings s;
  s.monitor_order = {"A"};
  j.put(s);
  EXPECT_EQ(*store::load_source_order(j.store), Order{mon("A")});
  ASSERT_TRUE(store::clear_source_order(j.store));
  EXPECT_TRUE(store::load_source_order(j.store)->empty());
  EXPECT_TRUE(j.stored().monitor_order.empty());

  ASSERT_TRUE(store::set_source_order(j.store, {mon("B")}));
  ASSERT_TRUE(store::clear_source_order(j.store));
  EXPECT_TRUE(store::load_source_order(j.store)->empty());
}

TEST(StoreResumeSources, TheListIsStoredAsGiven) {
  SettingsJournal j;
  const settings::SavedSource a{
      settings::SavedKind::Monitor, "Left", 1, "randr:1", std::nullopt, std::nullopt};
  const settings::SavedSource b{
      settings::SavedKind::Window, " Chart ", std::nullopt, std::nullopt, "ninja", ""};
  ASSERT_TRUE(store::set_resume_sources(j.store, {a, b, a}));
  EXPECT_EQ(j.stored().resume_sources, (std::vector<settings::SavedSource>{a, b, a}));
  ASSERT_TRUE(store::set_resume_sources(j.store, {}));
  EXPECT_TRUE(j.stored().resume_sources.empty());
}

TEST(StoreSourceAlias, SetReplacesEveryAliasOfTheSameSource) {
  const settings::SourceAlias other_window = window_alias("W2", "q", "k");
  struct Case {
    const char* name;
    std::vector<settings::SourceAlias> stored;
    settings::SourceAlias given;
    std::vector<settings::SourceAlias> want;  // "<new>" for a fresh id
  };
  const Case cases[] = {
      {"a window alias is replaced and carries the given id",
       {window_alias("X", "p", "k"), other_window},
       window_alias("Y", "p", "k", "Main"),
       {other_window, window_alias("Y", "p", "k", "Main")}},
      {"the nickname is trimmed",
       {},
       window_alias("Y", "p", "k", " Desk "),
       {window_alias("Y", "p", "k", "Desk")}},
      {"a blank nickname only removes",
       {window_alias("X", "p", "k"), other_window},
       window_alias("Y", "p", "k", " \u3000"),
       {other_window}},
      {"an empty id gets a new one", {}, window_alias("", "p", "k"), {window_alias("<new>", "p", "k")}},
      {"an id of spaces gets a new one", {}, window_alias("  ", "p", "k"), {window_alias("<new>", "p", "k")}},
      {"every match goes, not only the first",
       {window_alias("X1", "p", "k"), other_window, window_alias("X2", "p", "k")},
       window_alias("Y", "p", "k"),
       {other_window, window_alias("Y", "p", "k")}},
      {"an absent keyword is not the empty text",
       {window_alias("X", "p", std::nullopt)},
       window_alias("Y", "p", ""),
       {window_alias("X", "p", std::nullopt), window_alias("Y", "p", "")}},
      {"a monitor alias without a path matches by index",
       {monitor_alias("X", 1, std::nullopt)},
       monitor_alias("Y", 1, "P"),
       {monitor_alias("Y", 1, "P")}},
      {"monitor aliases with paths match by path",
       {monitor_alias("X", 1, "P")},
       monitor_alias("Y", 2, "P"),
       {monitor_alias("Y", 2, "P")}},
      {"different paths are different monitors",
       {monitor_alias("X", 1, "P")},
       monitor_alias("Y", 1, "Q"),
       {monitor_alias("X", 1, "P"), monitor_alias("Y", 1, "Q")}},
      {"two absent indexes match",
       {monitor_alias("X", std::nullopt, std::nullopt)},
       monitor_alias("Y", std::nullopt, "P"),
       {monitor_alias("Y", std::nullopt, "P")}},
      {"kinds never match",
       {window_alias("X", std::nullopt, std::nullopt)},
       monitor_alias("Y", std::nullopt, std::nullopt),
       {window_alias("X", std::nullopt, std::nullopt), monitor_alias("Y", std::nullopt, std::nullopt)}},
  };
  SettingsJournal j;
  for (const auto& c : cases) {
    settings::Settings s;
    s.source_aliases = c.stored;
    j.put(s);
    ASSERT_TRUE(store::set_source_alias(j.store, c.given)) << c.name;
    auto stored = *store::load_source_aliases(j.store);
    for (auto& a : stored) {
      if (velto_base::is_uuid_v4(a.id)) a.id = "<new>";
    }
    EXPECT_EQ(stored, c.want) << c.name;
  }
}

TEST(StoreSourceAlias, DeleteRemovesEveryAliasWithTheIdAndAlwaysWrites) {
  SettingsJournal j;
  settings::Settings s;
  s.source_aliases = {monitor_alias("X", 1, std::nullopt), window_alias("Y", "p", "k"),
                      monitor_alias("X", 2, "P")};
  j.put(" " + *settings::settings_to_json(s));
  ASSERT_TRUE(store::delete_source_alias(j.store, "x"));  // ids match exactly
  EXPECT_EQ(j.row(), *settings::settings_to_json(s));     // rewritten, unchanged
  ASSERT_TRUE(store::delete_source_alias(j.store, "X"));
  EXPECT_EQ(*store::load_source_aliases(j.store),
            std::vector<settings::SourceAlias>{window_alias("Y", "p", "k")});
}

TEST(StoreSourceAlias, AnUnparsableRowBecomesTheDefaultsPlusTheAlias) {
  SettingsJournal j;
  j.put("not json");
  EXPECT_FALSE(store::load_source_aliases(j.store));
  EXPECT_EQ(*store::backfill_monitor_paths(j.store, {{1, "P"}}), false);
  EXPECT_EQ(j.row(), "not json");
  EXPECT_TRUE(j.other_rows().empty());

  ASSERT_TRUE(store::set_source_alias(j.store, window_alias("Y", "p", "k")));
  settings::Settings want = store::fallback_settings();
  want.source_aliases = {window_alias("Y", "p", "k")};
  EXPECT_EQ(j.stored(), want);
  EXPECT_EQ(j.other_rows().size(), 1u);
}

TEST(StoreMonitorPaths, BackfillFillsMonitorEntriesWithoutAPath) {
  const settings::Favorite fav_1{
      "F", settings::SavedKind::Monitor, "Left", 1, std::nullopt, std::nullopt, std::nullopt};
  const settings::Favorite fav_1_empty_path{
      "G", settings::SavedKind::Monitor, "Left", 1, "", std::nullopt, std::nullopt};
  const settings::Favorite window_fav{"H", settings::SavedKind::Window, "Chart", 1, std::nullopt, "ninja",
                                      "k"};
  settings::Settings s;
  s.favorites = {fav_1, fav_1_empty_path, window_fav, fav_1};
  s.source_aliases = {monitor_alias("A", 1, std::nullopt), monitor_alias("B", 2, std::nullopt),
                      monitor_alias("C", 1, "OLD")};
  SettingsJournal j;
  j.put(s);

  auto changed = store::backfill_monitor_paths(j.store, {{1, "P"}, {1, "Q"}, {3, "R"}});
  ASSERT_TRUE(changed);
  EXPECT_TRUE(*changed);
  settings::Settings want = s;
  want.favorites[0].monitor_path = "P";
  want.favorites[3].monitor_path = "P";
  want.source_aliases[0].monitor_path = "P";
  EXPECT_EQ(j.stored(), want);

  // Nothing left to fill: no write, the row stays as it was.
  j.db.exec("UPDATE settings SET value = ' ' || value");
  const std::string before = *j.row();
  EXPECT_EQ(*store::backfill_monitor_paths(j.store, {{1, "Z"}, {5, "Y"}}), false);
  EXPECT_EQ(j.row(), before);
  EXPECT_EQ(*store::backfill_monitor_paths(j.store, {{2, "S"}}), true);
  EXPECT_EQ(j.stored().source_aliases[1].monitor_path, "S");
}

TEST(StoreMonitorPaths, NothingStoredMeansNothingToFill) {
  SettingsJournal j;
  EXPECT_EQ(*store::backfill_monitor_paths(j.store, {{1, "P"}}), false);
  EXPECT_EQ(j.row(), std::nullopt);
}
