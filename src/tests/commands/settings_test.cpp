// The settings commands through the door over a real journal file, with a recording shortcut
// service and event sink.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "commands/settings.hpp"
#include "door_support.hpp"
#include "qz_core/settings/settings.hpp"
#include "qz_core/store/settings.hpp"
#include "qz_core/store/store.hpp"
#include "shell/global_shortcut/global_shortcut.hpp"
#include "velto_testing/temp_dir.hpp"
#include "velto_testing/x_display.hpp"

using namespace app::commands;
namespace settings = qz_core::settings;

namespace {

struct Journal {
  velto_testing::TempDir dir;
  door_support::Harness h;
  std::shared_ptr<SettingsContext> ctx = std::make_shared<SettingsContext>();
  std::optional<qz_core::retention::PolicyReceiver> policy;
  std::vector<bool> consents;
  std::set<std::string> registered;
  std::set<std::string> refused;  // combinations another program holds
  std::vector<std::string> events;

  Journal() {
    auto store = qz_core::store::open(dir / "app.db");
    if (!store) throw std::runtime_error(store.error().chain());
    ctx->store = std::make_shared<qz_core::store::Store>(std::move(*store));
    ctx->clip_timing = std::make_shared<qz_core::clip::SharedClipTiming>();
    policy.emplace(ctx->policy_tx.subscribe());
    ctx->set_consent = [this](bool on) { consents.push_back(on); };
    ctx->register_marker_hotkey = [this](const std::string& a) -> velto_base::Status {
      if (refused.contains(a) || registered.contains(a))
        return velto_base::fail("key combination taken: " + a);
      registered.insert(a);
      return {};
    };
    ctx->unregister_hotkey = [this](const std::string& a) -> velto_base::Status {
      if (registered.erase(a) == 0) return velto_base::fail("not registered");
      return {};
    };
    ctx->events = [this](std::string_view name, const velto_json::Value& payload) -> velto_base::Status {
      events.push_back(std::string(name) + " " + velto_json::to_string(payload));
      return {};
    };
    bind_settings_commands(*h.door, ctx);
  }
  std::string call(const std::string& command, const std::string& args) { return h.answer(command, args); }
  // Saves the stored document with `change` applied.
  std::string save(const std::function<void(settings::Settings&)>& change) {
    auto s = qz_core::store::load_settings(*ctx->store);
    if (!s) throw std::runtime_error(s.error().chain());
    change(*s);
    return call("set_settings", R"({"settings":)" + settings::to_json(*s) + "}");
  }
};

}  // namespace

TEST(SettingsCommands, GetAnswersTheWholeDocumentAndTheMarksAreStored) {
  Journal j;
  EXPECT_EQ(j.call("get_settings", "{}"), settings::to_json(settings::default_settings()));
  // A partial stored document: the rest takes the defaults.
  ASSERT_EQ(j.call("set_settings", R"({"settings":{"lead_in_secs":12,"tag_hotkey":""}})"), "null");
  auto expected = settings::default_settings();
  expected.lead_in_secs = 12;
  expected.tag_hotkey = "";
  EXPECT_EQ(j.call("get_settings", "{}"), settings::to_json(expected));

  EXPECT_EQ(j.call("ack_whats_new", R"({"version":"1.4.0"})"), "null");
  // The setup offer's marks come from the sidecar commands; here straight into the journal.
  ASSERT_TRUE(qz_core::store::add_setup_offered(*j.ctx->store, {"sierra", "sierra", "ninjatrader"}));
  ASSERT_TRUE(qz_core::store::add_setup_offered(*j.ctx->store, {"sierra"}));
  const auto stored = qz_core::store::load_settings(*j.ctx->store);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->last_whats_new_version, "1.4.0");
  EXPECT_EQ(stored->setup_offered_platforms, (std::vector<std::string>{"sierra", "ninjatrader"}));
  // The store-owned marks survive a save of the settings view's document.
  ASSERT_EQ(j.save([](settings::Settings& s) {
    s.last_whats_new_version = "";
    s.lead_out_secs = 20;
  }),
            "null");
  EXPECT_EQ(qz_core::store::load_settings(*j.ctx->store)->last_whats_new_version, "1.4.0");

  EXPECT_EQ(j.call("set_settings", R"({"settings":{"lead_in_secs":"soon"}})").rfind("error: ", 0), 0u);
  EXPECT_EQ(j.call("ack_whats_new", "{}"),
            "error: invalid args `version` for command `ack_whats_new`: "
            "command ack_whats_new missing required key version");
}

TEST(SettingsCommands, ConsentIsPassedOnlyWhenItChanges) {
  Journal j;
  // Nothing stored yet reads as the defaults (consent on): an unchanged value is not passed.
  ASSERT_EQ(j.save([](settings::Settings&) {}), "null");
  EXPECT_TRUE(j.consents.empty());
  ASSERT_EQ(j.save([](settings::Settings& s) { s.telemetry_enabled = false; }), "null");
  EXPECT_EQ(j.consents, (std::vector<bool>{false}));
  ASSERT_EQ(j.save([](settings::Settings&) {}), "null");
  EXPECT_EQ(j.consents, (std::vector<bool>{false}));
}

TEST(SettingsCommands, TimingAndRetentionPolicyFollowEverySave) {
  Journal j;
  j.ctx->clip_timing->set({1, 2, 3, 99});
  ASSERT_EQ(j.save([](settings::Settings& s) {
    s.lead_in_secs = 45;
    s.lead_out_secs = 5;
    s.max_clip_secs = 300;
    s.retention_days = 0;
    s.retention_size_gb = 50;
  }),
            "null");
  EXPECT_EQ(j.ctx->clip_timing->get(), (qz_core::clip::ClipTiming{45, 5, 300, 4}));
  const auto policy = j.policy->current();
  EXPECT_EQ(policy, settings::retention_policy(qz_core::store::load_settings(*j.ctx->store).value()));
  EXPECT_EQ(policy.max_age, std::chrono::seconds(86400));

  // With the retention loop gone the save still succeeds.
  j.policy.reset();
  EXPECT_EQ(j.save([](settings::Settings& s) { s.retention_days = 3; }), "null");
  EXPECT_EQ(j.ctx->policy_tx.current().max_age, std::chrono::seconds(3 * 86400));
}

TEST(SettingsCommands, TheNewHotkeyIsRegisteredBeforeTheOldOneGoes) {
  // The stored document starts with the default combination, registered at start-up.
  const std::string old_keys = "CmdOrCtrl+Shift+T";
  struct Case {
    std::string next;
    std::set<std::string> registered;
    std::vector<std::string> events;
    std::string stored;
  };
  const Case cases[] = {
      {"Alt+F9", {"Alt+F9"}, {}, "Alt+F9"},
      // Refused: the stored combination stays the one in force.
      {"CmdOrCtrl+Shift+M",
       {old_keys},
       {R"(settings://hotkey-rejected {"attempted":"CmdOrCtrl+Shift+M","kept":"CmdOrCtrl+Shift+T"})"},
       old_keys},
      {"", {}, {}, ""},
      {old_keys, {old_keys}, {}, old_keys},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.next);
    Journal j;
    j.registered = {old_keys};
    j.refused = {"CmdOrCtrl+Shift+M"};
    ASSERT_EQ(j.save([&](settings::Settings& s) { s.tag_hotkey = c.next; }), "null");
    EXPECT_EQ(j.registered, c.registered);
    EXPECT_EQ(j.events, c.events);
    EXPECT_EQ(qz_core::store::load_settings(*j.ctx->store)->tag_hotkey, c.stored);
  }
}

TEST(SettingsCommands, UnreadablePreviousSettingsCountAsNone) {
  Journal j;
  j.registered = {"CmdOrCtrl+Shift+T"};
  const std::string sql = "INSERT OR REPLACE INTO settings(key, value) VALUES('app', '{not json')";
  ASSERT_EQ(std::system(("sqlite3 '" + (j.dir / "app.db").string() + "' \"" + sql + "\"").c_str()), 0);
  ASSERT_FALSE(qz_core::store::load_settings(*j.ctx->store));
  ASSERT_EQ(
      j.call("set_settings", R"({"settings":{"tag_hotkey":"CmdOrCtrl+Shift+T","telemetry_enabled":true}})"),
      "null");
  EXPECT_EQ(j.consents, (std::vector<bool>{true}));
  // Nothing known to keep: the rejection says so, and nothing was let go.
  EXPECT_EQ(j.registered, (std::set<std::string>{"CmdOrCtrl+Shift+T"}));
  EXPECT_EQ(j.events, (std::vector<std::string>{
                          R"(settings://hotkey-rejected {"attempted":"CmdOrCtrl+Shift+T","kept":""})"}));
  EXPECT_EQ(qz_core::store::load_settings(*j.ctx->store)->tag_hotkey, "");
}

namespace {

bool press(const std::string& keys) {
  return std::system(("xdotool key --delay 30 " + keys).c_str()) == 0;
}

// Waits for `want` presses, then a little longer to see that no more come.
bool presses_reach(const std::atomic<int>& n, int want) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (n.load() < want && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return n.load() == want;
}

}  // namespace

TEST(SettingsCommands, TheMarkerHotkeyMovesWithTheSavedCombinationOnARealKeyboard) {
  VELTO_REQUIRE_DISPLAY();
  velto_testing::PrivateXServer server;
  auto service = shell::global_shortcut::open_global_shortcuts();
  auto other_program = shell::global_shortcut::open_global_shortcuts();
  ASSERT_TRUE(service) << service.error().message();
  ASSERT_TRUE(other_program) << other_program.error().message();
  ASSERT_TRUE((*other_program)->register_shortcut("Ctrl+Alt+Shift+J", [](const auto&) {}));

  std::atomic<int> markers{0};
  auto& keys = **service;
  // A journal whose marker hotkey goes through the real service, registered as start-up does.
  const auto wired = [&](Journal& j) {
    j.ctx->register_marker_hotkey = [&](const std::string& a) {
      return keys.register_shortcut(a, [&](const shell::global_shortcut::ShortcutEvent&) { ++markers; });
    };
    j.ctx->unregister_hotkey = [&](const std::string& a) { return keys.unregister(a); };
    ASSERT_TRUE(keys.unregister_all());
    ASSERT_TRUE(j.ctx->register_marker_hotkey("CmdOrCtrl+Shift+T"));
  };

  {
    // Held by another program: refused, and the current one keeps working.
    Journal j;
    wired(j);
    ASSERT_EQ(j.save([](settings::Settings& s) { s.tag_hotkey = "CmdOrCtrl+Alt+Shift+J"; }), "null");
    EXPECT_EQ(
        j.events,
        (std::vector<std::string>{
            R"(settings://hotkey-rejected {"attempted":"CmdOrCtrl+Alt+Shift+J","kept":"CmdOrCtrl+Shift+T"})"}));
    ASSERT_TRUE(press("ctrl+shift+t"));
    EXPECT_TRUE(presses_reach(markers, 1));
    ASSERT_TRUE(press("ctrl+alt+shift+j"));
    EXPECT_TRUE(presses_reach(markers, 1));
    EXPECT_EQ(qz_core::store::load_settings(*j.ctx->store)->tag_hotkey, "CmdOrCtrl+Shift+T");
  }
  {
    Journal j;
    wired(j);
    ASSERT_EQ(j.save([](settings::Settings& s) { s.tag_hotkey = "CmdOrCtrl+Alt+Shift+K"; }), "null");
    ASSERT_TRUE(press("ctrl+alt+shift+k"));
    EXPECT_TRUE(presses_reach(markers, 2));
    ASSERT_TRUE(press("ctrl+shift+t"));
    EXPECT_TRUE(presses_reach(markers, 2));
    // Emptied: the hotkey goes, and nothing is announced.
    ASSERT_EQ(j.save([](settings::Settings& s) { s.tag_hotkey = ""; }), "null");
    ASSERT_TRUE(press("ctrl+alt+shift+k"));
    EXPECT_TRUE(presses_reach(markers, 2));
    EXPECT_FALSE(keys.is_registered("CmdOrCtrl+Alt+Shift+K"));
    EXPECT_TRUE(j.events.empty());
  }
}
