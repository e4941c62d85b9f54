#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/settings_test_util.hpp"

namespace settings = qz_core::settings;

using namespace store_test;
using qz_core::settings::SidecarSeen;
using Seen = std::vector<settings::SidecarSeen>;

namespace {

constexpr const char* kT0 = "2025-03-05T14:07:09+00:00";
constexpr const char* kT1 = "2025-03-05T14:08:09+00:00";
constexpr const char* kT2 = "2025-03-05T14:09:09+00:00";

void store_list(SettingsJournal& j, Seen list) {
  settings::Settings s;
  s.sidecars_seen = std::move(list);
  j.put(s);
}

}  // namespace

TEST(StoreSidecarRegistry, TheFirstIdentificationCreatesTheRow) {
  SettingsJournal j;
  ASSERT_TRUE(store::record_sidecar_seen(j.store, "ninjatrader", "1.2.0"));
  settings::Settings want;
  want.sidecars_seen = {{"ninjatrader", "1.2.0", kT0, std::nullopt, "", false}};
  EXPECT_EQ(j.stored(), want);

  // The same identification again writes nothing: the row text stays byte for byte.
  j.db.exec("UPDATE settings SET value = replace(value, '\"lead_in_secs\":30', '\"lead_in_secs\": 30')");
  const std::string before = *j.row();
  j.set_clock(kNow.secs + 60);
  ASSERT_TRUE(store::record_sidecar_seen(j.store, "ninjatrader", "1.2.0"));
  EXPECT_EQ(j.row(), before);
}

TEST(StoreSidecarRegistry, UpdatesChangeTheListAsEachOneSays) {
  const settings::SidecarSeen a{"A", "1.0", "2025-01-01T00:00:00+00:00", "0.9", "2025-02-01T00:00:00+00:00",
                                true};
  const settings::SidecarSeen b{"B", "2.0", "2025-01-02T00:00:00+00:00", std::nullopt, "", false};
  const settings::SidecarSeen a_second{"A", "0.5", "x", std::nullopt, "y", false};
  struct Case {
    const char* name;
    Seen stored;
    std::function<velto_base::Status(store::Store&)> update;
    Seen want;
  };
  const std::vector<Case> cases = {
      {"a new version replaces the entry at the end, keeping contact and download",
       {a, b},
       [](store::Store& s) { return store::record_sidecar_seen(s, "A", "1.1"); },
       {b, {"A", "1.1", kT1, "0.9", "2025-02-01T00:00:00+00:00", true}}},
      {"an identification replaces every entry of the platform, copying from the first",
       {a, b, a_second},
       [](store::Store& s) { return store::record_sidecar_seen(s, "A", "0.5"); },
       {b, {"A", "0.5", kT1, "0.9", "2025-02-01T00:00:00+00:00", true}}},
      {"platforms differ by letter case",
       {a},
       [](store::Store& s) { return store::record_sidecar_seen(s, "a", "1.0"); },
       {a, {"a", "1.0", kT1, std::nullopt, "", false}}},
      {"a contact updates the first entry in place",
       {a, b, a_second},
       [](store::Store& s) { return store::touch_sidecar_seen(s, "A", false); },
       {{"A", "1.0", "2025-01-01T00:00:00+00:00", "0.9", kT1, true}, b, a_second}},
      {"a heartbeat sets the flag",
       {b},
       [](store::Store& s) { return store::touch_sidecar_seen(s, "B", true); },
       {{"B", "2.0", "2025-01-02T00:00:00+00:00", std::nullopt, kT1, true}}},
      {"a contact from an unknown platform appends an entry",
       {a},
       [](store::Store& s) { return store::touch_sidecar_seen(s, "sierra", false); },
       {a, {"sierra", "", "", std::nullopt, kT1, false}}},
      {"a download sets the version in place",
       {a, b, a_second},
       [](store::Store& s) { return store::set_sidecar_downloaded(s, "A", "1.1"); },
       {{"A", "1.0", "2025-01-01T00:00:00+00:00", "1.1", "2025-02-01T00:00:00+00:00", true}, b, a_second}},
      {"a download for an unknown platform appends an entry",
       {a},
       [](store::Store& s) { return store::set_sidecar_downloaded(s, "quantower", "0.9.1"); },
       {a, {"quantower", "", "", "0.9.1", "", false}}},
  };
  SettingsJournal j;
  for (const auto& c : cases) {
    store_list(j, c.stored);
    j.set_clock(kNow.secs + 60);
    ASSERT_TRUE(c.update(j.store)) << c.name;
    EXPECT_EQ(j.stored().sidecars_seen, c.want) << c.name;
    EXPECT_EQ(*store::load_sidecars_seen(j.store), c.want) << c.name;
  }
}

TEST(StoreSidecarRegistry, AContactBeforeTheIdentificationIsCarriedOver) {
  SettingsJournal j;
  j.set_clock(kNow.secs + 60);
  ASSERT_TRUE(store::touch_sidecar_seen(j.store, "sierra", true));
  ASSERT_TRUE(store::set_sidecar_downloaded(j.store, "sierra", "2.9"));
  j.set_clock(kNow.secs + 120);
  ASSERT_TRUE(store::touch_sidecar_seen(j.store, "sierra", false));  // the flag stays set
  ASSERT_TRUE(store::record_sidecar_seen(j.store, "sierra", "3.0"));
  EXPECT_EQ(*store::load_sidecars_seen(j.store), (Seen{{"sierra", "3.0", kT2, "2.9", kT2, true}}));
}

TEST(StoreSidecarRegistry, AnUnparsableRowFailsTheReadUntilAnUpdateReplacesIt) {
  using Update = velto_base::Status (*)(store::Store&);
  const std::pair<Update, settings::SidecarSeen> updates[] = {
      {[](store::Store& s) { return store::record_sidecar_seen(s, "A", "1.0"); },
       {"A", "1.0", kT0, std::nullopt, "", false}},
      {[](store::Store& s) { return store::touch_sidecar_seen(s, "A", true); },
       {"A", "", "", std::nullopt, kT0, true}},
      {[](store::Store& s) { return store::set_sidecar_downloaded(s, "A", "2"); },
       {"A", "", "", "2", "", false}},
  };
  SettingsJournal j;
  for (const auto& [update, entry] : updates) {
    j.db.exec("DELETE FROM settings");
    j.put("{\"sidecars_seen\":{}}");
    EXPECT_FALSE(store::load_sidecars_seen(j.store));
    ASSERT_TRUE(update(j.store));
    settings::Settings want = store::fallback_settings();
    want.sidecars_seen = {entry};
    EXPECT_EQ(j.stored(), want);
    EXPECT_EQ(*store::load_sidecars_seen(j.store), want.sidecars_seen);
    EXPECT_EQ(j.other_rows().size(), 1u);
  }
}

TEST(StoreSidecarRegistry, SavingTheSettingsScreenKeepsTheRegistry) {
  SettingsJournal j;
  ASSERT_TRUE(store::record_sidecar_seen(j.store, "ninjatrader", "1.2.0"));
  settings::Settings screen;
  screen.lead_in_secs = 5;
  ASSERT_TRUE(store::save_settings(j.store, screen));
  EXPECT_EQ(store::load_sidecars_seen(j.store)->size(), 1u);
  EXPECT_EQ(store::load_settings(j.store)->lead_in_secs, 5);
}
