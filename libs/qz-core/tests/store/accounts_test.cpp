#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/settings_test_util.hpp"
#include "velto_base/uuid.hpp"

namespace settings = qz_core::settings;

using namespace store_test;
using qz_core::settings::AccountAlias;
using qz_core::settings::AccountMaskMode;
using Aliases = std::vector<settings::AccountAlias>;
using Texts = std::vector<std::string>;

namespace {

void store_aliases(SettingsJournal& j, Aliases aliases) {
  settings::Settings s;
  s.account_aliases = std::move(aliases);
  j.put(s);
}

// The stored aliases with every id that is a fresh version-4 UUID written as "<new>".
Aliases with_new_ids_marked(Aliases aliases) {
  for (auto& a : aliases) {
    if (velto_base::is_uuid_v4(a.id)) a.id = "<new>";
  }
  return aliases;
}

}  // namespace

TEST(StoreAccountTags, TagsAreTrimmedAndDeduplicatedByTheirLowerCaseForm) {
  SettingsJournal j;
  struct Case {
    Texts given;
    Texts stored;
  };
  const Case cases[] = {
      {{" Scalp ", "scalp", "", "SWING", "swing"}, {"Scalp", "SWING"}},
      {{"\u00a0Scalp\u3000", "\u200bScalp"}, {"Scalp", "\u200bScalp"}},  // U+200B is not White_Space
      {{"Émotion", "émotion", "ÉMOTION "}, {"Émotion"}},                 // full case mapping, not ASCII
      {{"STRASSE", "straße"}, {"STRASSE", "straße"}},                    // lower-casing does not fold ß
      {{"ΟΔΟΣ", "οδος", "οδοσ"}, {"ΟΔΟΣ", "οδοσ"}},                      // a final capital sigma lowers to ς
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(store::set_account_tags(j.store, "123", c.given));
    auto aliases = *store::load_account_aliases(j.store);
    ASSERT_EQ(aliases.size(), 1u);
    EXPECT_EQ(aliases[0].tags, c.stored) << testing::PrintToString(c.given);
  }
}

TEST(StoreAccountTags, TheAliasKeepsItsIdAndNicknameAndMovesToTheEnd) {
  const settings::AccountAlias main{"X", "123", "Main", {"a"}};
  const settings::AccountAlias tags_only{"X", "123", "", {"a"}};
  const settings::AccountAlias other{"O", "456", "Other", {}};
  struct Case {
    const char* name;
    Aliases stored;
    std::string account;
    Texts tags;
    Aliases want;  // "<new>" for a fresh id
  };
  const Case cases[] = {
      {"no alias and no tags adds nothing", {other}, "123", {" ", ""}, {other}},
      {"no alias yet", {other}, "123", {"a"}, {other, {"<new>", "123", "", {"a"}}}},
      {"tags cleared keep the nickname", {main, other}, "123", {}, {other, {"X", "123", "Main", {}}}},
      {"tags cleared without a nickname remove the alias", {tags_only, other}, "123", {}, {other}},
      {"new tags replace the old",
       {main, other},
       "123",
       {"b", "c"},
       {other, {"X", "123", "Main", {"b", "c"}}}},
      {"a blank id is replaced",
       {{"  ", "123", "Main", {}}, other},
       "123",
       {"a"},
       {other, {"<new>", "123", "Main", {"a"}}}},
      {"every alias of the account goes, the first one's parts stay",
       {main, other, {"Y", "123", "Second", {"z"}}},
       "123",
       {"b"},
       {other, {"X", "123", "Main", {"b"}}}},
      {"accounts are compared byte for byte", {main}, "123 ", {"b"}, {main, {"<new>", "123 ", "", {"b"}}}},
  };
  SettingsJournal j;
  for (const auto& c : cases) {
    store_aliases(j, c.stored);
    ASSERT_TRUE(store::set_account_tags(j.store, c.account, c.tags)) << c.name;
    EXPECT_EQ(with_new_ids_marked(j.stored().account_aliases), c.want) << c.name;
  }
}

TEST(StoreAccountAlias, TheNicknameIsTrimmedAndTheStoredTagsKept) {
  const settings::AccountAlias tagged{"X", "123", "", {"a"}};
  const settings::AccountAlias named{"X", "123", "Main", {}};
  const settings::AccountAlias other{"O", "456", "Other", {}};
  struct Case {
    const char* name;
    Aliases stored;
    settings::AccountAlias given;
    Aliases want;
  };
  const Case cases[] = {
      {"the given tags are ignored",
       {tagged, other},
       {"Y", "123", " Main ", {"z"}},
       {other, {"Y", "123", "Main", {"a"}}}},
      {"no stored alias gives no tags",
       {other},
       {"Y", "123", "Main", {"z"}},
       {other, {"Y", "123", "Main", {}}}},
      {"a blank nickname without tags removes the alias", {named, other}, {"Y", "123", "  ", {}}, {other}},
      {"a blank nickname with tags keeps them",
       {tagged, other},
       {"Y", "123", "\t", {}},
       {other, {"Y", "123", "", {"a"}}}},
      {"a blank nickname on an unknown account adds nothing", {other}, {"Y", "789", "", {"z"}}, {other}},
      {"an empty id gets a new one", {named}, {"", "123", "Desk", {}}, {{"<new>", "123", "Desk", {}}}},
      {"an id of spaces gets a new one", {named}, {"   ", "123", "Desk", {}}, {{"<new>", "123", "Desk", {}}}},
  };
  SettingsJournal j;
  for (const auto& c : cases) {
    store_aliases(j, c.stored);
    ASSERT_TRUE(store::set_account_alias(j.store, c.given)) << c.name;
    EXPECT_EQ(with_new_ids_marked(j.stored().account_aliases), c.want) << c.name;
  }
}

TEST(StoreAccountAlias, TagsAndNicknameChangesOfOneAccountKeepEachOther) {
  SettingsJournal j;
  ASSERT_TRUE(store::set_account_alias(j.store, {"X", "123", "Main", {}}));
  ASSERT_TRUE(store::set_account_tags(j.store, "123", {"eval"}));
  ASSERT_TRUE(store::set_account_alias(j.store, {"X", "123", "Funded", {}}));
  EXPECT_EQ(*store::load_account_aliases(j.store), (Aliases{{"X", "123", "Funded", {"eval"}}}));
}

TEST(StoreAccountSettings, MaskWhatsNewAndSetupOffers) {
  SettingsJournal j;
  ASSERT_TRUE(store::set_account_mask(j.store, true, settings::AccountMaskMode::Nicknames));
  EXPECT_TRUE(j.stored().mask_accounts);
  EXPECT_EQ(j.stored().account_mask_mode, settings::AccountMaskMode::Nicknames);
  ASSERT_TRUE(store::set_account_mask(j.store, false, settings::AccountMaskMode::All));
  EXPECT_FALSE(j.stored().mask_accounts);
  EXPECT_EQ(j.stored().account_mask_mode, settings::AccountMaskMode::All);

  ASSERT_TRUE(store::set_last_whats_new(j.store, " 1.4.0 "));
  EXPECT_EQ(j.stored().last_whats_new_version, " 1.4.0 ");
  ASSERT_TRUE(store::set_last_whats_new(j.store, ""));
  EXPECT_EQ(j.stored().last_whats_new_version, "");

  ASSERT_TRUE(store::add_setup_offered(j.store, {"p", "p", "q"}));
  EXPECT_EQ(j.stored().setup_offered_platforms, (Texts{"p", "q"}));
  ASSERT_TRUE(store::add_setup_offered(j.store, {"q", "r", " r", "P"}));
  EXPECT_EQ(j.stored().setup_offered_platforms, (Texts{"p", "q", "r", " r", "P"}));
  ASSERT_TRUE(store::add_setup_offered(j.store, {}));
  EXPECT_EQ(j.stored().setup_offered_platforms.size(), 5u);
}

TEST(StoreAccountSettings, AnUnparsableRowIsReplacedByAChangeAndFailsTheRead) {
  SettingsJournal j;
  j.put("[1,");
  EXPECT_FALSE(store::load_account_aliases(j.store));
  ASSERT_TRUE(store::set_last_whats_new(j.store, "1.2"));
  settings::Settings want = store::fallback_settings();
  want.last_whats_new_version = "1.2";
  EXPECT_EQ(j.stored(), want);
  EXPECT_TRUE(store::load_account_aliases(j.store)->empty());
}

TEST(StoreAccountSettings, EveryChangeWritesTheRowEvenWhenNothingChanged) {
  SettingsJournal j;
  ASSERT_TRUE(store::set_account_tags(j.store, "123", {}));
  EXPECT_EQ(j.stored(), settings::default_settings());
  // A row written by hand with white space is rewritten compactly.
  j.put("{ }");
  ASSERT_TRUE(store::add_setup_offered(j.store, {}));
  EXPECT_EQ(j.row(), *settings::settings_to_json(settings::default_settings()));
}
