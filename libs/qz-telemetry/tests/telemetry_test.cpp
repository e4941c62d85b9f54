#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "qz_telemetry/telemetry.hpp"
#include "support/data_root.hpp"
#include "velto_base/uuid.hpp"
#include "velto_json/writer.hpp"

namespace fs = std::filesystem;
using namespace qz_telemetry;
using telemetry_testing::DataRoot;
using velto_json::Member;
using velto_json::Value;
using velto_testing::read_file;
using velto_testing::write_file;

namespace {

class Telemetries : public testing::Test {
 protected:
  std::vector<Event> events() {
    std::vector<Event> out;
    std::error_code ec;
    if (!fs::exists(spool_.path(), ec)) return out;
    const std::string text = read_file(spool_.path());
    for (auto line : spool::split_lines(text)) {
      auto e = event_from_json(line);
      EXPECT_TRUE(e) << line;
      if (e) out.push_back(*e);
    }
    return out;
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : events())
      out.push_back(e.event);
    return out;
  }

  DataRoot data_;
  spool::Spool spool_;
};

}  // namespace

TEST_F(Telemetries, FirstStartRecordsTheSessionAndTheVersion) {
  Telemetry t(spool_);
  t.track("before_init", Value::object());
  t.set_user("ignored before init");
  t.init("1.2.3", "abc123def456", true);
  ASSERT_EQ(names(), std::vector<std::string>{"app_session_started"});
  const std::string line = read_file(spool_.path());
  EXPECT_THAT(
      line, testing::MatchesRegex(
                R"(\{"event":"app_session_started","props":\{\},"install_id":"[0-9a-f-]{36}","user_id":null,)"
                R"("session_id":"[0-9a-f-]{36}","app_version":"1\.2\.3","app_commit":"abc123def456",)"
                R"("os":"linux","client_ts":"[0-9T:.-]+\.[0-9]{3}Z"\}
)"));
  Event e = events()[0];
  EXPECT_EQ(e.install_id, read_file(data_ / "install-id"));
  EXPECT_EQ(e.session_id, t.session_id());
  EXPECT_TRUE(velto_base::is_uuid_v4(e.session_id));
  EXPECT_EQ(read_file(data_ / "telemetry" / "last-version"), "1.2.3");

  // A second init changes nothing.
  write_file(data_ / "telemetry" / "last-version", "0.1.0");
  t.init("9.9.9", "x", false);
  EXPECT_EQ(names().size(), 1u);
  EXPECT_EQ(read_file(data_ / "telemetry" / "last-version"), "0.1.0");
  EXPECT_EQ(t.session_id(), e.session_id);
}

TEST_F(Telemetries, UpdateInstalledWhenTheTrimmedVersionDiffers) {
  struct Case {
    std::optional<std::string> last;
    bool update;
  } cases[] = {{"1.2.2", true}, {" 1.2.3\r\n", false}, {"  \n", false},
               {"", false},     {std::nullopt, false}, {"\xFF", false}};
  for (const auto& c : cases) {
    DataRoot data;
    spool::Spool sp;
    if (c.last) write_file(data / "telemetry" / "last-version", *c.last);
    Telemetry t(sp);
    t.init("1.2.3", "c", true);
    std::vector<std::string> got;
    std::vector<Event> evs;
    const std::string text = read_file(sp.path());
    for (auto line : spool::split_lines(text))
      evs.push_back(*event_from_json(line));
    for (auto& e : evs)
      got.push_back(e.event);
    if (c.update) {
      ASSERT_EQ(got, (std::vector<std::string>{"update_installed", "app_session_started"})) << *c.last;
      EXPECT_EQ(velto_json::to_string(evs[0].props), R"({"from_version":"1.2.2","to_version":"1.2.3"})");
    } else {
      EXPECT_EQ(got, std::vector<std::string>{"app_session_started"}) << c.last.value_or("(none)");
    }
    EXPECT_EQ(read_file(data / "telemetry" / "last-version"), "1.2.3");
  }
}

TEST_F(Telemetries, ConsentOffRecordsNothingButTheVersion) {
  Telemetry t(spool_);
  t.init("1.2.3", "c", false);
  t.track("ui_click", Value::object());
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(read_file(data_ / "telemetry" / "last-version"), "1.2.3");
  t.set_consent(false);  // unchanged: nothing
  EXPECT_TRUE(events().empty());
  t.set_consent(true);
  ASSERT_EQ(names(), std::vector<std::string>{"telemetry_consent_changed"});
  EXPECT_EQ(velto_json::to_string(events()[0].props), R"({"enabled":true})");
  t.set_consent(true);
  t.track("ui_click", Value(7));
  ASSERT_EQ(names(), (std::vector<std::string>{"telemetry_consent_changed", "ui_click"}));
  EXPECT_EQ(velto_json::to_string(events()[1].props), "{}");
}

TEST_F(Telemetries, SwitchingOffLeavesOnlyTheOptOut) {
  Telemetry t(spool_);
  t.init("1.2.3", "c", true);
  for (int i = 0; i < 1000; ++i)
    t.track("ui_click", Value::object({Member{"n", Value(i)}}));
  ASSERT_EQ(events().size(), 1001u);
  const auto generation = spool_.generation();
  t.set_consent(false);
  ASSERT_EQ(names(), std::vector<std::string>{"telemetry_consent_changed"});
  EXPECT_EQ(velto_json::to_string(events()[0].props), R"({"enabled":false})");
  EXPECT_GT(spool_.generation(), generation);
  t.track("ui_click", Value::object());
  t.set_consent(false);
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(Telemetries, EventsRacingTheSwitchToOffNeverFollowIt) {
  Telemetry t(spool_);
  t.init("1.2.3", "c", true);
  std::atomic<bool> stop{false};
  std::jthread tracker([&] {
    while (!stop)
      t.track("ui_click", Value::object());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  t.set_consent(false);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop = true;
  tracker.join();
  EXPECT_EQ(names(), std::vector<std::string>{"telemetry_consent_changed"});
}

TEST_F(Telemetries, UserIdOfLaterEvents) {
  Telemetry t(spool_);
  t.init("1", "c", true);
  t.set_user("u-1");
  t.track("a", Value::object());
  t.set_user("");
  t.track("b", Value::object());
  t.set_user(std::nullopt);
  t.track("c", Value::object());
  auto e = events();
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0].user_id, std::nullopt);
  EXPECT_EQ(e[1].user_id, "u-1");
  EXPECT_EQ(e[2].user_id, "");
  EXPECT_EQ(e[3].user_id, std::nullopt);
}

TEST_F(Telemetries, TheInstallIdIsReadForEveryEvent) {
  Telemetry t(spool_);
  t.init("1", "c", true);
  write_file(data_ / "install-id", "{8F14E45F-CEEA-467F-A0E6-1C1E1F0C2B7E}");
  t.track("a", Value::object());
  EXPECT_EQ(events().back().install_id, "8f14e45f-ceea-467f-a0e6-1c1e1f0c2b7e");
}
