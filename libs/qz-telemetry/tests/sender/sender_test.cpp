#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "fakes/async_runtime.hpp"
#include "qz_telemetry/sender/sender.hpp"
#include "support/data_root.hpp"
#include "velto_json/writer.hpp"
#include "velto_log/log.hpp"
#include "velto_testing/http_server.hpp"
#include "velto_testing/test_ca.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace qz_telemetry;
using namespace qz_telemetry::sender;
using telemetry_testing::DataRoot;
using velto_testing::read_file;
using velto_testing::write_file;

namespace {

// Scaled from 30 s; the request limit leaves room for TLS in a sanitizer build.
constexpr auto kPeriod = 200ms;
constexpr auto kLimit = 10s;

// Waits until `done` holds, at most `limit`.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

HeartbeatOptions heartbeat(std::chrono::nanoseconds period, Telemetry& telemetry) {
  HeartbeatOptions o;
  o.period = period;
  o.telemetry = &telemetry;
  return o;
}

std::vector<std::string> debug_lines(const velto_log::testing::Capture& logs) {
  return logs.messages(velto_log::Level::Debug, "qz_telemetry::sender");
}

class Sender : public testing::Test {
 protected:
  Sender() : ca_(velto_testing::make_test_ca(ca_dir_.path())), intake_(ca_) {}

  SenderOptions options() {
    SenderOptions o;
    o.period = kPeriod;
    o.request_limit = std::chrono::duration_cast<std::chrono::milliseconds>(kLimit);
    o.transport = {ca_.ca_file};
    o.blocking = runtime_.blocking();
    o.spool = &spool_;
    return o;
  }
  UploadConfig config() const { return {intake_.base_url(), std::string(52, 'T')}; }

  // The sender alone (the heartbeat of an uninitialised telemetry records nothing).
  Tasks start_sender() {
    return start_tasks(runtime_.tasks(), nullptr, config(), options(), heartbeat(kPeriod, idle_));
  }

  std::string spool_text() {
    std::error_code ec;
    return fs::exists(spool_.path(), ec) ? read_file(spool_.path()) : std::string();
  }

  DataRoot data_;
  velto_testing::TempDir ca_dir_;
  velto_testing::TestCa ca_;
  velto_testing::HttpServer intake_;  // outlives the runtime: a silent answer ends with it
  spool::Spool spool_;
  Telemetry idle_{spool_};
  fakes::AsyncRuntime runtime_;
};

}  // namespace

TEST_F(Sender, AnEmptySpoolPostsNothing) {
  intake_.answer_all(velto_testing::Reply::text(200, ""));
  Tasks tasks = start_sender();
  std::this_thread::sleep_for(kPeriod * 3);
  tasks.stop();
  EXPECT_EQ(intake_.count(), 0u);
}

// The build token never travels in the clear: with a base that is not https the events stay put.
TEST_F(Sender, ABaseThatIsNotHttpsIsRefusedAndTheSpoolKept) {
  velto_testing::HttpServer plain;
  plain.answer_all(velto_testing::Reply::text(200, ""));
  write_file(spool_.path(), "x\n");
  velto_log::testing::Capture logs;
  Tasks tasks = start_tasks(runtime_.tasks(), nullptr, UploadConfig{plain.base_url(), std::string(52, 'T')},
                            options(), heartbeat(kPeriod, idle_));
  ASSERT_TRUE(
      eventually([&] { return !logs.messages(velto_log::Level::Warn, "qz_telemetry::sender").empty(); }));
  std::this_thread::sleep_for(kPeriod * 3);
  tasks.stop();
  EXPECT_EQ(logs.messages(velto_log::Level::Warn, "qz_telemetry::sender"),
            std::vector<std::string>{"telemetry: uploads disabled: intake base URL must use https"});
  EXPECT_EQ(plain.count(), 0u);
  EXPECT_EQ(spool_text(), "x\n");
}

TEST_F(Sender, CorruptLinesArePostedAsAnEmptyArrayAndRemoved) {
  write_file(spool_.path(), "x\ny\nz\n");
  intake_.answer_all(velto_testing::Reply::text(200, "ignored body"));
  velto_log::testing::Capture logs;
  Tasks tasks = start_sender();
  ASSERT_TRUE(eventually([&] { return spool_text().empty() && intake_.count() == 1; }));
  std::this_thread::sleep_for(kPeriod * 2);
  tasks.stop();
  auto requests = intake_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path(), "/ingest-events");
  EXPECT_EQ(requests[0].body, "[]");
  EXPECT_EQ(requests[0].header("x-build-token"), std::string(52, 'T'));
  EXPECT_THAT(*requests[0].header("content-type"), testing::StartsWith("application/json"));
  for (const auto& l : debug_lines(logs))
    EXPECT_THAT(l, testing::Not(testing::HasSubstr("telemetry: uploaded")));
}

TEST_F(Sender, AFailedPostIsRepeatedAtTheNextTickThenAcknowledged) {
  Telemetry t(spool_);
  t.init("1.0.0", "c", true);  // app_session_started
  t.track("ui_click", velto_json::Value::object());
  std::atomic<int> answered{0};
  intake_.answer([&](const velto_testing::Request&) {
    return ++answered == 1 ? velto_testing::Reply::text(503, "") : velto_testing::Reply::text(200, "");
  });
  velto_log::testing::Capture logs;
  Tasks tasks = start_sender();
  // The upload's line follows the spool's acknowledgement.
  ASSERT_TRUE(eventually([&] { return spool_text().empty() && debug_lines(logs).size() >= 2; }));
  tasks.stop();
  auto requests = intake_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, requests[1].body);
  auto events = velto_json::parse_value(requests[0].body);
  ASSERT_TRUE(events && events->is_array());
  EXPECT_EQ(events->elements().size(), 2u);
  auto lines = debug_lines(logs);
  ASSERT_EQ(lines.size(), 2u) << testing::PrintToString(lines);
  EXPECT_THAT(lines[0],
              testing::StartsWith("telemetry: flush deferred: HTTP status server error (503 Service "
                                  "Unavailable) for url (" +
                                  intake_.base_url() + "/ingest-events)"));
  EXPECT_EQ(lines[1], "telemetry: uploaded 2 events");
}

TEST_F(Sender, AtMost500EventsAPost) {
  std::string content;
  for (int i = 0; i < 1200; ++i)
    content += to_json(Event{"e" + std::to_string(i), velto_json::Value::object(), "i", std::nullopt, "s",
                             "v", "c", "linux", "t"}) +
               "\n";
  write_file(spool_.path(), content);
  intake_.answer_all(velto_testing::Reply::text(204, ""));
  Tasks tasks = start_sender();
  ASSERT_TRUE(eventually([&] { return spool_text().empty(); }));
  tasks.stop();
  auto requests = intake_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(velto_json::parse_value(requests[0].body)->elements().size(), 500u);
  EXPECT_EQ(velto_json::parse_value(requests[2].body)->elements().size(), 200u);
}

TEST_F(Sender, ASilentIntakeIsGivenUpAfterTheLimit) {
  write_file(spool_.path(), "x\n");
  intake_.answer_all(velto_testing::Reply::silent());
  velto_log::testing::Capture logs;
  auto started = std::chrono::steady_clock::now();
  Tasks tasks = start_sender();
  ASSERT_TRUE(eventually([&] { return !debug_lines(logs).empty(); }));
  auto waited = std::chrono::steady_clock::now() - started;
  tasks.stop();
  EXPECT_GE(waited, kLimit);
  EXPECT_THAT(debug_lines(logs)[0], testing::StartsWith("telemetry: flush deferred: error sending request"));
  EXPECT_EQ(spool_text(), "x\n");
}

TEST_F(Sender, ConsentSwitchedOffWhileABatchIsInFlight) {
  Telemetry t(spool_);
  t.init("1.0.0", "c", true);
  for (int i = 0; i < 5; ++i)
    t.track("ui_click", velto_json::Value::object());
  std::atomic<int> seen{0};
  intake_.answer([&](const velto_testing::Request&) {
    velto_testing::Reply r = velto_testing::Reply::text(200, "");
    if (++seen == 1) r.delay = 300ms;
    return r;
  });
  Tasks tasks = start_sender();
  ASSERT_TRUE(eventually([&] { return seen.load() == 1; }));
  t.set_consent(false);  // while the first answer is held back
  ASSERT_TRUE(eventually([&] { return intake_.count() == 2; }));
  ASSERT_TRUE(eventually([&] { return spool_text().empty(); }));
  tasks.stop();
  auto requests = intake_.requests();
  EXPECT_EQ(velto_json::parse_value(requests[0].body)->elements().size(), 6u);
  auto second = velto_json::parse_value(requests[1].body);
  ASSERT_EQ(second->elements().size(), 1u) << "the acknowledgement of the first batch removed nothing";
  EXPECT_EQ(second->elements()[0].find("event")->as_string(), "telemetry_consent_changed");
  EXPECT_EQ(velto_json::to_string(*second->elements()[0].find("props")), R"({"enabled":false})");
}

TEST_F(Sender, TheHeartbeatFollowsTheRecorder) {
  Telemetry t(spool_);
  t.init("1.0.0", "c", true);
  std::atomic<bool> recording{false};
  velto_log::testing::Capture logs;
  Tasks tasks = start_tasks(
      runtime_.tasks(), [&] { return recording.load(); }, std::nullopt, options(), heartbeat(100ms, t));
  auto heartbeats = [&] {
    std::vector<bool> out;
    std::string text = spool_text();
    for (auto line : spool::split_lines(text)) {
      auto e = event_from_json(line);
      if (e && e->event == "app_heartbeat") out.push_back(e->props.find("recording_active")->as_bool());
    }
    return out;
  };
  ASSERT_TRUE(eventually([&] { return heartbeats().size() >= 2; }));
  recording = true;
  ASSERT_TRUE(eventually([&] { return !heartbeats().empty() && heartbeats().back(); }));
  recording = false;
  ASSERT_TRUE(eventually([&] { return !heartbeats().back(); }));
  tasks.stop();
  EXPECT_FALSE(heartbeats().front());
  EXPECT_EQ(logs.messages(velto_log::Level::Info, "qz_telemetry::sender"),
            std::vector<std::string>{"telemetry: no build token; events spool locally only (dev build)"});
  EXPECT_EQ(intake_.count(), 0u);
  // Stopped: no more heartbeats.
  std::this_thread::sleep_for(150ms);
  auto n = heartbeats().size();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(heartbeats().size(), n);
}

TEST(Ticker, LateTicksAreNotMadeUp) {
  fakes::AsyncRuntime runtime;
  std::vector<std::chrono::steady_clock::time_point> ticks;
  std::mutex mu;
  auto loop = [&]() -> boost::asio::awaitable<void> {
    Ticker ticker(co_await boost::asio::this_coro::executor, 500ms);
    for (int i = 0; i < 5; ++i) {
      EXPECT_TRUE(co_await ticker.tick());
      {
        std::lock_guard lock(mu);
        ticks.push_back(std::chrono::steady_clock::now());
      }
      if (i == 1) std::this_thread::sleep_for(2200ms);  // busy past four periods
    }
  };
  auto started = std::chrono::steady_clock::now();
  runtime.run(loop());
  ASSERT_EQ(ticks.size(), 5u);
  // A whole period apart, so a loaded machine's delays do not blur the two.
  EXPECT_LT(ticks[0] - started, 400ms) << "the first tick comes at once";
  EXPECT_GE(ticks[1] - ticks[0], 495ms);
  // The late tick comes at once; the one after it a whole period later, not in a burst.
  EXPECT_GE(ticks[3] - ticks[2], 495ms);
  EXPECT_GE(ticks[4] - ticks[3], 495ms);
}
