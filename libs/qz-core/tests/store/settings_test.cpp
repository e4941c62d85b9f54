#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "store/settings_test_util.hpp"
#include "velto_log/log.hpp"

namespace settings = qz_core::settings;

using namespace store_test;
using qz_core::settings::AccountAlias;
using qz_core::settings::AccountMaskMode;
using qz_core::settings::SavedKind;
using qz_core::settings::SidecarSeen;
using qz_core::settings::SourceOrderEntry;
using Rows = std::vector<std::vector<std::string>>;

namespace {

// A document whose every member differs from its default.
settings::Settings everything_changed(int n) {
  settings::Settings s;
  s.lead_in_secs = 10 + n;
  s.lead_out_secs = 20 + n;
  s.max_clip_secs = 300 + n;
  s.retention_days = 30 + n;
  s.retention_size_gb = 50 + n;
  s.storage_root = "/data/root" + std::to_string(n);
  s.raw_footage_root = "/data/raw" + std::to_string(n);
  s.final_clips_root = "/data/clips" + std::to_string(n);
  s.tag_hotkey = "Ctrl+Alt+" + std::to_string(n);
  s.tag_window_secs = 90 + n;
  s.capture_presets = {{"preset" + std::to_string(n), {1, 2}, {"Chart"}}};
  s.auto_resume_enabled = false;
  s.auto_rehook_enabled = false;
  s.resume_sources = {{settings::SavedKind::Window, "resume" + std::to_string(n), std::nullopt, std::nullopt,
                       "ninja", "Chart"}};
  s.favorites = {{"fav" + std::to_string(n), settings::SavedKind::Monitor, "Left", 1, "randr:1", std::nullopt,
                  std::nullopt}};
  s.source_aliases = {{"sa" + std::to_string(n), settings::SavedKind::Monitor, std::nullopt, std::nullopt, 2,
                       std::nullopt, "Desk"}};
  s.account_aliases = {{"aa" + std::to_string(n), "123", "Main", {"eval"}}};
  s.sidecars_seen = {{"ninjatrader", std::to_string(n), "2025-01-01T00:00:00+00:00", "1.0", "", true}};
  s.monitor_order = {"randr:" + std::to_string(n)};
  s.source_order = {settings::SourceOrderEntry::window("ninja", std::to_string(n))};
  s.auto_send_crash_reports = true;
  s.telemetry_enabled = false;
  s.telemetry_notice_shown = true;
  s.show_new_trade_badge = false;
  s.record_desktop_audio = true;
  s.record_microphone = true;
  s.microphone_device_id = "mic" + std::to_string(n);
  s.audio_desktop_muted = true;
  s.audio_mic_muted = true;
  s.mask_accounts = true;
  s.account_mask_mode = settings::AccountMaskMode::Nicknames;
  s.last_whats_new_version = "0." + std::to_string(n);
  s.setup_offered_platforms = {"sierra" + std::to_string(n)};
  return s;
}

// `caller` with the ten store-owned members taken from `owned`.
settings::Settings with_store_owned(settings::Settings caller, const settings::Settings& owned) {
  caller.resume_sources = owned.resume_sources;
  caller.source_aliases = owned.source_aliases;
  caller.account_aliases = owned.account_aliases;
  caller.sidecars_seen = owned.sidecars_seen;
  caller.monitor_order = owned.monitor_order;
  caller.source_order = owned.source_order;
  caller.mask_accounts = owned.mask_accounts;
  caller.account_mask_mode = owned.account_mask_mode;
  caller.last_whats_new_version = owned.last_whats_new_version;
  caller.setup_offered_platforms = owned.setup_offered_platforms;
  return caller;
}

// Values the row 'app' may hold that cannot be used as text, written by hand.
const char* const kUnusableValues[] = {
    "x'7b7d'",                      // a BLOB
    "CAST(x'7b22ff227d' AS TEXT)",  // text that is not UTF-8
};

}  // namespace

TEST(StoreSettingsRow, AFreshJournalLoadsTheDefaultsAndStaysEmpty) {
  SettingsJournal j;
  auto s = store::load_settings(j.store);
  ASSERT_TRUE(s) << s.error().chain();
  EXPECT_EQ(*s, settings::default_settings());
  EXPECT_EQ(s->lead_in_secs, 30);
  EXPECT_EQ(s->tag_hotkey, "CmdOrCtrl+Shift+T");
  EXPECT_TRUE(s->telemetry_enabled);
  EXPECT_EQ(j.db.scalar("SELECT COUNT(*) FROM settings"), "0");
}

TEST(StoreSettingsRow, LoadTakesTheStoredDocumentWithDefaultsForMissingKeys) {
  SettingsJournal j;
  j.put("{}");
  EXPECT_EQ(*store::load_settings(j.store), settings::default_settings());
  j.put("{\"lead_in_secs\":12,\"unknown\":[1,2]}");
  settings::Settings want;
  want.lead_in_secs = 12;
  EXPECT_EQ(*store::load_settings(j.store), want);
  // Loading never writes.
  EXPECT_EQ(j.row(), "{\"lead_in_secs\":12,\"unknown\":[1,2]}");
}

TEST(StoreSettingsRow, TheLegacyMonitorOrderStandsInForAnEmptySourceOrderWhenLoading) {
  SettingsJournal j;
  j.put("{\"monitor_order\":[\"A\",\"B\",\"A\"]}");
  auto s = *store::load_settings(j.store);
  EXPECT_EQ(s.source_order,
            (std::vector<settings::SourceOrderEntry>{settings::SourceOrderEntry::monitor("A"),
                                                     settings::SourceOrderEntry::monitor("B"),
                                                     settings::SourceOrderEntry::monitor("A")}));
  EXPECT_EQ(s.monitor_order, (std::vector<std::string>{"A", "B", "A"}));
  EXPECT_EQ(j.row(), "{\"monitor_order\":[\"A\",\"B\",\"A\"]}");
  EXPECT_TRUE(j.stored().source_order.empty());

  j.put(
      "{\"monitor_order\":[\"A\"],\"source_order\":[{\"kind\":\"window\",\"process_name\":\"p\",\"keyword\":"
      "\"k\"}]}");
  EXPECT_EQ(store::load_settings(j.store)->source_order,
            std::vector<settings::SourceOrderEntry>{settings::SourceOrderEntry::window("p", "k")});
}

TEST(StoreSettingsRow, AnUnparsableTextFailsTheLoadWithTheReadersMessage) {
  SettingsJournal j;
  for (std::string text :
       {"not json", "{\"lead_in_secs\":\"x\"}", "{\"mask_accounts\":true,\"mask_accounts\":false}"}) {
    j.put(text);
    auto s = store::load_settings(j.store);
    ASSERT_FALSE(s) << text;
    EXPECT_EQ(s.error().message(), settings::settings_from_json(text).error().message()) << text;
    EXPECT_EQ(j.row(), text);
  }
}

TEST(StoreSettingsRow, AnUnusableValueLoadsAsTheDefaultsWithTelemetryOff) {
  SettingsJournal j;
  for (const char* value : kUnusableValues) {
    j.db.exec(std::string("INSERT OR REPLACE INTO settings (key, value) VALUES ('app', ") + value + ")");
    auto s = store::load_settings(j.store);
    ASSERT_TRUE(s) << value;
    EXPECT_EQ(*s, store::fallback_settings()) << value;
    EXPECT_FALSE(s->telemetry_enabled);
  }
  settings::Settings want = settings::default_settings();
  want.telemetry_enabled = false;
  EXPECT_EQ(store::fallback_settings(), want);
}

TEST(StoreSettingsRow, SaveTakesTheCallersKeysAndKeepsTheStoredStoreOwnedKeys) {
  SettingsJournal j;
  settings::Settings stored = everything_changed(1);
  j.put(stored);
  settings::Settings caller = everything_changed(2);
  const settings::Settings caller_before = caller;
  ASSERT_TRUE(store::save_settings(j.store, caller));
  EXPECT_EQ(caller, caller_before);
  EXPECT_EQ(j.stored(), with_store_owned(caller, stored));
  // Every one of the 23 editable keys came from the caller, every store-owned one from the row.
  EXPECT_NE(with_store_owned(caller, stored), caller);
  EXPECT_NE(with_store_owned(caller, stored), stored);

  // The store-owned keys are taken as stored: no legacy upgrade.
  settings::Settings legacy;
  legacy.monitor_order = {"A", "B"};
  j.put(legacy);
  ASSERT_TRUE(store::save_settings(j.store, caller));
  EXPECT_EQ(j.stored().monitor_order, (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(j.stored().source_order.empty());
}

TEST(StoreSettingsRow, SaveWithoutAUsableRowWritesDefaultsForTheStoreOwnedKeys) {
  struct Case {
    const char* name;
    std::optional<std::string> insert;  // the value SQL of the row 'app', none for no row
    bool backed_up;
  };
  const Case cases[] = {
      {"no row", std::nullopt, false},
      {"not JSON", "'not json'", true},
      {"a BLOB", kUnusableValues[0], true},
      {"not UTF-8", kUnusableValues[1], true},
  };
  SettingsJournal j;
  for (const auto& c : cases) {
    j.db.exec("DELETE FROM settings");
    if (c.insert) j.db.exec("INSERT INTO settings (key, value) VALUES ('app', " + *c.insert + ")");
    settings::Settings caller = everything_changed(3);
    ASSERT_TRUE(store::save_settings(j.store, caller)) << c.name;
    EXPECT_EQ(j.stored(), with_store_owned(caller, settings::default_settings())) << c.name;
    // The editable keys are the caller's, telemetry included.
    EXPECT_FALSE(j.stored().telemetry_enabled) << c.name;
    EXPECT_EQ(j.other_rows().size(), c.backed_up ? 1u : 0u) << c.name;
  }
}

TEST(StoreSettingsRow, AChangeOverAnUnparsableRowKeepsItAsABackupFirst) {
  SettingsJournal j;
  velto_log::testing::Capture cap;
  j.put("not json");
  ASSERT_TRUE(store::set_last_whats_new(j.store, "1.2"));

  settings::Settings want = store::fallback_settings();
  want.last_whats_new_version = "1.2";
  EXPECT_EQ(j.stored(), want);
  EXPECT_EQ(j.other_rows(), (Rows{{"app.corrupt-20250305-140709", "not json"}}));
  std::string reason = settings::settings_from_json("not json").error().chain();
  EXPECT_TRUE(
      cap.contains(velto_log::Level::Error, "store: the stored settings could not be used (" + reason +
                                                "); kept them as settings row 'app.corrupt-20250305-140709'"))
      << testing::PrintToString(cap.messages(velto_log::Level::Error));

  // A second damaged text in the same second gets a key of its own.
  j.put("{\"lead_in_secs\":true}");
  ASSERT_TRUE(store::touch_sidecar_seen(j.store, "sierra", false));
  EXPECT_EQ(j.other_rows(), (Rows{{"app.corrupt-20250305-140709", "not json"},
                                  {"app.corrupt-20250305-140709-2", "{\"lead_in_secs\":true}"}}));
  EXPECT_EQ(j.stored().sidecars_seen.size(), 1u);

  // A usable row is never backed up.
  ASSERT_TRUE(store::set_last_whats_new(j.store, "1.3"));
  EXPECT_EQ(j.other_rows().size(), 2u);
  // The backup rows are invisible to the readers.
  EXPECT_EQ(store::load_settings(j.store)->last_whats_new_version, "1.3");
}

TEST(StoreSettingsRow, AnUnusableValueIsCopiedAsStored) {
  SettingsJournal j;
  j.db.exec(std::string("INSERT INTO settings (key, value) VALUES ('app', ") + kUnusableValues[0] + ")");
  ASSERT_TRUE(store::set_account_mask(j.store, true, settings::AccountMaskMode::Nicknames));
  EXPECT_EQ(j.db.rows("SELECT key, typeof(value), hex(value) FROM settings WHERE key <> 'app'"),
            (Rows{{"app.corrupt-20250305-140709", "blob", "7B7D"}}));
  EXPECT_TRUE(j.stored().mask_accounts);
}

// The table 'settings' replaced by a view whose row 'app' cannot be read, while writes through it
// would still land in the real table underneath.
TEST(StoreSettingsRow, AFailingReadNeverOverwritesTheRow) {
  SettingsJournal j;
  j.db.exec(
      "DROP TABLE settings;"
      "CREATE TABLE settings_real (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
      "INSERT INTO settings_real VALUES ('app', '{\"lead_in_secs\":12,\"telemetry_enabled\":false}');"
      "CREATE VIEW settings AS SELECT key, CASE WHEN key = 'app' THEN abs(-9223372036854775807 - 1) "
      "ELSE value END AS value FROM settings_real;"
      "CREATE TRIGGER settings_write INSTEAD OF INSERT ON settings BEGIN "
      "INSERT OR REPLACE INTO settings_real VALUES (NEW.key, NEW.value); END;");
  const Rows before = j.db.rows("SELECT key, value FROM settings_real");

  EXPECT_FALSE(store::set_last_whats_new(j.store, "1.2"));
  EXPECT_FALSE(store::touch_sidecar_seen(j.store, "sierra", true));
  EXPECT_FALSE(store::save_settings(j.store, everything_changed(4)));
  EXPECT_FALSE(store::backfill_monitor_paths(j.store, {{1, "P"}}));
  EXPECT_EQ(j.db.rows("SELECT key, value FROM settings_real"), before);

  // Reading gives the fallback document, telemetry off.
  auto s = store::load_settings(j.store);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, store::fallback_settings());
}

TEST(StoreSettingsRow, AFailingWriteLeavesTheRowAndNoBackup) {
  SettingsJournal j;
  RawDb other(j.path);
  for (std::string stored : {"{\"lead_in_secs\":12}", "not json"}) {
    j.put(stored);
    other.exec("BEGIN IMMEDIATE");
    EXPECT_FALSE(store::set_last_whats_new(j.store, "1.2")) << stored;
    EXPECT_FALSE(store::save_settings(j.store, everything_changed(5))) << stored;
    other.exec("ROLLBACK");
    EXPECT_EQ(j.row(), stored);
    EXPECT_TRUE(j.other_rows().empty()) << stored;
  }
  // The store goes on once the other writer is gone.
  EXPECT_TRUE(store::set_last_whats_new(j.store, "1.2"));
}

// Saves from the settings screen, account changes and sidecar contacts from several threads: each
// change is a whole read-modify-write under the store lock, so none is lost.
TEST(StoreSettingsRow, ConcurrentChangesAreNeverLost) {
  SettingsJournal j;
  constexpr int kRounds = 20;
  constexpr int kPlatforms = 6;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  auto check = [&](velto_base::Status s) {
    if (!s) failures.fetch_add(1);
  };
  for (int p = 0; p < kPlatforms; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kRounds; ++i)
        check(store::touch_sidecar_seen(j.store, "p" + std::to_string(p), p % 2 == 1));
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      settings::Settings s = everything_changed(i);
      s.sidecars_seen.clear();  // the screen's copy knows nothing of the contacts
      s.account_aliases.clear();
      check(store::save_settings(j.store, s));
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i)
      check(store::set_account_tags(j.store, "123", {"t" + std::to_string(i)}));
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i)
      check(store::record_sidecar_seen(j.store, "rec", "v" + std::to_string(i)));
  });
  // Every offer names a platform of its own, so a single lost write leaves a visible gap.
  constexpr int kOfferers = 2;
  for (int k = 0; k < kOfferers; ++k) {
    threads.emplace_back([&, k] {
      for (int i = 0; i < kRounds; ++i)
        check(store::add_setup_offered(j.store, {"o" + std::to_string(k) + "-" + std::to_string(i)}));
    });
  }
  for (auto& t : threads)
    t.join();
  ASSERT_EQ(failures.load(), 0);

  settings::Settings s = j.stored();
  std::vector<std::string> platforms;
  for (const auto& seen : s.sidecars_seen) {
    platforms.push_back(seen.platform);
    if (seen.platform != "rec") {
      EXPECT_EQ(seen.heartbeats, seen.platform.back() % 2 == 1) << seen.platform;
    }
  }
  EXPECT_THAT(platforms, testing::UnorderedElementsAre("p0", "p1", "p2", "p3", "p4", "p5", "rec"));
  auto rec = std::find_if(s.sidecars_seen.begin(), s.sidecars_seen.end(),
                          [](const settings::SidecarSeen& x) { return x.platform == "rec"; });
  EXPECT_EQ(rec->version, "v" + std::to_string(kRounds - 1));
  ASSERT_EQ(s.account_aliases.size(), 1u);
  EXPECT_EQ(s.account_aliases[0].tags, std::vector<std::string>{"t" + std::to_string(kRounds - 1)});
  EXPECT_EQ(s.lead_in_secs, 10 + kRounds - 1);
  std::vector<std::string> offered;
  for (int k = 0; k < kOfferers; ++k) {
    for (int i = 0; i < kRounds; ++i)
      offered.push_back("o" + std::to_string(k) + "-" + std::to_string(i));
  }
  EXPECT_THAT(s.setup_offered_platforms, testing::UnorderedElementsAreArray(offered));
}
