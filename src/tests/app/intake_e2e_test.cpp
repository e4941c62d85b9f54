// The real program against a fake intake over HTTPS (a test-kit build pointed at it with a dummy
// build token): the start-up drain of the outbox, and the telemetry sender with its timings sped
// up, through refusals, a silent intake and consent switched off while a batch is in flight.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <regex>

#include "bus_support.hpp"
#include "support/intake.hpp"
#include "velto_json/value.hpp"
#include "velto_process.hpp"
#include "velto_start.hpp"
#include "velto_testing/temp_dir.hpp"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app_test::logs;
using app_test::Start;
using report_testing::FakeIntake;
using shell_test::pump_until;

// With the periods divided by 20: a batch every 1.5 s, a heartbeat every 3 s, 1.5 s per request.
constexpr const char* kSpeedup = "20";
constexpr auto kPeriod = 1500ms;

// The event names of a posted batch, in order; empty when the body is no array.
std::vector<std::string> event_names(const std::string& body) {
  std::vector<std::string> out;
  auto parsed = velto_json::parse_value(body);
  if (!parsed || !parsed->is_array()) return out;
  for (const auto& e : parsed->elements()) {
    const auto* name = e.find("event");
    out.push_back(name != nullptr && name->is_string() ? name->as_string() : "?");
  }
  return out;
}

std::vector<velto_testing::Request> batches(const FakeIntake& intake) {
  std::vector<velto_testing::Request> out;
  for (auto& r : intake.requests("POST"))
    if (r.path() == "/ingest-events") out.push_back(r);
  return out;
}

// How the fake intake answers telemetry batches, switched by the test.
class EventAnswers {
 public:
  enum class Mode { Refuse, Accept, Silent, Hold };

  void set(Mode mode) {
    std::lock_guard lock(mu_);
    mode_ = mode;
    held_ = false;
    released_ = false;
  }
  velto_testing::Reply answer() {
    std::unique_lock lock(mu_);
    switch (mode_) {
      case Mode::Refuse:
        return velto_testing::Reply::text(503, "busy");
      case Mode::Silent:
        return velto_testing::Reply::silent();
      case Mode::Hold:
        // The first batch waits for the test (within the sender's limit), then is taken.
        mode_ = Mode::Accept;
        held_ = true;
        cv_.notify_all();
        released_in_time_ = cv_.wait_for(lock, 1s, [&] { return released_; });
        return velto_testing::Reply::text(200, "taken");
      case Mode::Accept:
        break;
    }
    return velto_testing::Reply::text(200, "{\"anything\":1}", "application/json");
  }
  bool wait_held() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return held_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Whether the held batch was answered on the test's word, not after waiting in vain.
  bool released_in_time() {
    std::lock_guard lock(mu_);
    return released_in_time_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Mode mode_ = Mode::Refuse;
  bool held_ = false;
  bool released_ = false;
  bool released_in_time_ = false;
};

class IntakeE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    SHELL_REQUIRE_SERVICES();
    bus_ = std::make_unique<shell_test::PrivateBus>();
    const auto items = tmp_ / "tray-items";
    watcher_ = std::make_unique<shell_test::Background>(std::vector<std::string>{
        "/usr/bin/python3", shell_test::tests_dir() + "/support/fake_sni_watcher.py", items.string()});
    ASSERT_TRUE(pump_until([&] { return fs::exists(items.string() + ".ready"); }));
  }

  bool log_holds(const std::string& text, std::chrono::milliseconds limit = 20s) {
    return pump_until([&] { return logs(data_ / "logs").find(text) != std::string::npos; }, limit);
  }
  std::string spool() const {
    std::error_code ec;
    if (!fs::exists(data_ / "telemetry" / "spool.jsonl", ec)) return "";
    return velto_testing::read_file(data_ / "telemetry" / "spool.jsonl");
  }
  // The settings with telemetry switched as asked.
  static std::string with_telemetry(std::string settings, bool enabled) {
    const std::string from = enabled ? R"("telemetry_enabled":false)" : R"("telemetry_enabled":true)";
    const auto at = settings.find(from);
    if (at == std::string::npos) return "";
    settings.replace(at, from.size(),
                     enabled ? R"("telemetry_enabled":true)" : R"("telemetry_enabled":false)");
    return settings;
  }

  velto_testing::TempDir tmp_;
  fs::path data_ = tmp_ / "Velto";
  std::unique_ptr<shell_test::PrivateBus> bus_;
  std::unique_ptr<shell_test::Background> watcher_;
};

TEST_F(IntakeE2e, TheStartDrainsTheOutboxAndTheSenderPostsTheSpoolUntilConsentGoesOff) {
  FakeIntake intake;
  EventAnswers answers;
  intake.on_events([&](const velto_testing::Request&) { return answers.answer(); });

  // Queued by an earlier run: an entry without its metadata, and a complete one.
  const fs::path broken = data_ / "outbox" / "0a000000-0000-4000-8000-000000000000";
  const fs::path good = data_ / "outbox" / "1b000000-0000-4000-8000-000000000000";
  velto_testing::write_file(broken / "report.zip", "PK-broken");
  velto_testing::write_file(good / "report.zip", "PK-good");
  velto_testing::write_file(good / "meta.json",
                            R"({"kind":"manual","install_id":"x","app_version":"0.0.61"})");

  // The previous start ran an older version.
  velto_testing::write_file(data_ / "telemetry" / "last-version", "0.0.1");

  auto env = intake.program_env();
  env.emplace_back("VELTO_TEST_TELEMETRY_SPEEDUP", kSpeedup);
  env.emplace_back("VELTO_LOG", "info,qz_telemetry::sender=debug");
  Start run(tmp_.path(), env);

  // The start-up drain: the complete entry goes, the other stays with its reason.
  EXPECT_TRUE(log_holds("diagnostics: uploaded 1 queued report(s) at startup")) << logs(data_ / "logs");
  EXPECT_TRUE(log_holds("outbox: entry " + broken.string() + " deferred: read meta.json: "));
  EXPECT_FALSE(fs::exists(good));
  EXPECT_TRUE(fs::exists(broken / "report.zip"));
  const auto submits = intake.requests("POST");
  const auto submit = std::find_if(submits.begin(), submits.end(),
                                   [](const auto& r) { return r.path() == "/submit-report"; });
  ASSERT_NE(submit, submits.end());
  EXPECT_EQ(submit->header("x-build-token"), FakeIntake::token());
  EXPECT_EQ(submit->body, R"({"app_version":"0.0.61","install_id":"x","kind":"manual"})");
  ASSERT_EQ(intake.requests("PUT").size(), 1u);
  EXPECT_EQ(intake.requests("PUT")[0].body, "PK-good");

  // Refused: the same lines are posted again one period later, with the build token.
  ASSERT_TRUE(pump_until([&] { return batches(intake).size() >= 2; }, 20s)) << logs(data_ / "logs");
  auto posted = batches(intake);
  for (const auto& r : posted) {
    EXPECT_EQ(r.header("x-build-token"), FakeIntake::token());
    EXPECT_EQ(r.header("content-type"), "application/json");
  }
  const auto first = event_names(posted[0].body);
  const auto second = event_names(posted[1].body);
  ASSERT_GE(first.size(), 2u) << posted[0].body;
  // The start's own events first, every key in its place.
  const std::string uuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
  const std::string event_tail = R"re(","user_id":null,"session_id":")re" + uuid +
                                 R"re(","app_version":"([^"]+)","app_commit":"[^"]*","os":"linux",)re"
                                 R"re("client_ts":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z"\})re";
  const std::regex start_events(
      R"re(^\[\{"event":"update_installed","props":\{"from_version":"0\.0\.1","to_version":"([^"]+)"\},)re"
      R"re("install_id":")re" +
      uuid + event_tail + R"re(,\{"event":"app_session_started","props":\{\},"install_id":")re" + uuid +
      event_tail);
  std::smatch m;
  EXPECT_TRUE(std::regex_search(posted[0].body, m, start_events)) << posted[0].body;
  EXPECT_EQ(m[1], m[2]) << "to_version is this start's version";
  ASSERT_GE(second.size(), first.size());
  EXPECT_TRUE(std::equal(first.begin(), first.end(), second.begin())) << posted[1].body;
  // The first request also sets up its connection, so only the rough gap is telling.
  EXPECT_GE(posted[1].at - posted[0].at, kPeriod / 2) << "never bunched";
  EXPECT_NE(spool().find(R"({"event":"app_session_started")"), std::string::npos);

  // Taken: the posted lines leave the spool.
  answers.set(EventAnswers::Mode::Accept);
  EXPECT_TRUE(log_holds("telemetry: uploaded ")) << logs(data_ / "logs");
  EXPECT_TRUE(pump_until([&] { return spool().find("app_session_started") == std::string::npos; }, 10s))
      << spool();

  // A silent intake: the request is given up after its limit and retried.
  answers.set(EventAnswers::Mode::Silent);
  ASSERT_TRUE(run.bridge->call("track_event", R"({"event":"while_silent"})") == "null");
  EXPECT_TRUE(log_holds("telemetry: flush deferred: ")) << logs(data_ / "logs");
  EXPECT_NE(spool().find(R"({"event":"while_silent")"), std::string::npos);
  answers.set(EventAnswers::Mode::Accept);
  EXPECT_TRUE(pump_until([&] { return spool().find("while_silent") == std::string::npos; }, 10s)) << spool();

  // Consent off while a batch is in flight: its acknowledgement removes nothing, so the opt-out
  // line alone is left, and the next batch carries it.
  ASSERT_TRUE(run.bridge->call("track_event", R"({"event":"before_off"})") == "null");
  answers.set(EventAnswers::Mode::Hold);
  ASSERT_TRUE(answers.wait_held());
  const std::string off = with_telemetry(run.bridge->call("get_settings"), false);
  ASSERT_FALSE(off.empty());
  EXPECT_EQ(run.bridge->call("set_settings", R"({"settings":)" + off + "}"), "null");
  const std::string opt_out = R"({"event":"telemetry_consent_changed","props":{"enabled":false})";
  const std::string cleared = spool();
  EXPECT_TRUE(cleared.starts_with(opt_out)) << cleared;
  EXPECT_EQ(std::count(cleared.begin(), cleared.end(), '\n'), 1) << cleared;
  EXPECT_EQ(run.bridge->call("track_event", R"({"event":"after_off"})"), "null");
  const std::size_t before_release = batches(intake).size();
  answers.release();
  ASSERT_TRUE(pump_until([&] { return batches(intake).size() > before_release; }, 10s));
  EXPECT_TRUE(answers.released_in_time()) << "the switch came while the batch was in flight";
  EXPECT_EQ(event_names(batches(intake)[before_release].body),
            std::vector<std::string>{"telemetry_consent_changed"});
  EXPECT_TRUE(pump_until([&] { return spool().empty(); }, 10s)) << spool();

  // Nothing is left to send: no further batch, no heartbeat recorded.
  const std::size_t settled = batches(intake).size();
  shell_test::pump_for(3 * kPeriod);
  EXPECT_EQ(batches(intake).size(), settled);
  EXPECT_EQ(spool(), "");
  EXPECT_EQ(run.quit(), 0);
}

// Without a build token the heartbeats stay in the spool: they follow recording.
TEST_F(IntakeE2e, HeartbeatsFollowRecording) {
  Start run(tmp_.path(), {{"VELTO_TEST_TELEMETRY_SPEEDUP", kSpeedup}});
  const std::string idle = R"({"event":"app_heartbeat","props":{"recording_active":false})";
  const std::string recording = R"({"event":"app_heartbeat","props":{"recording_active":true})";
  ASSERT_TRUE(pump_until([&] { return spool().find(idle) != std::string::npos; }, 20s)) << spool();
  const std::string started = run.bridge->call("start_recording", R"({"sourceIds":["monitor-1"]})");
  ASSERT_TRUE(started.starts_with(R"(["monitor-1")")) << started;
  EXPECT_TRUE(pump_until([&] { return spool().find(recording) != std::string::npos; }, 20s)) << spool();
  ASSERT_EQ(run.bridge->call("stop_recording"), "null");
  const std::size_t stopped_at = spool().size();
  EXPECT_TRUE(pump_until([&] { return spool().find(idle, stopped_at) != std::string::npos; }, 20s))
      << spool();
  EXPECT_EQ(run.quit(), 0);
}

}  // namespace
