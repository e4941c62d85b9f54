// The crash prompt of the real program, asked through the test bridge as the page would ask it:
// what a start offers after a clean, a killed and a script-error run, and what dismissing removes.
// (A native crash needs the crash monitor, which the program does not have yet.)
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>

#include "bus_support.hpp"
#include "velto_json/value.hpp"
#include "velto_process.hpp"
#include "velto_testing/temp_dir.hpp"

namespace {
namespace fs = std::filesystem;
namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;
using app_test::logs;
using app_test::VeltoProcess;
using shell_test::pump_until;

// A socket on the program's test bridge.
class Bridge {
 public:
  Bridge(std::uint16_t port, const std::string& token) {
    const std::string host = "127.0.0.1:" + std::to_string(port);
    boost::beast::get_lowest_layer(ws_).connect(
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), port));
    ws_.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
      req.set(boost::beast::http::field::origin, "http://" + host);
      req.set(boost::beast::http::field::cookie, "velto_bridge=" + token);
    }));
    ws_.handshake(host, "/__bridge");
  }

  // The answer's JSON text, or "error: " and the failure's text.
  std::string call(const std::string& cmd, const std::string& args_json = "{}") {
    const int id = ++last_id_;
    ws_.text(true);
    ws_.write(boost::asio::buffer(R"({"id":)" + std::to_string(id) + R"(,"cmd":")" + cmd + R"(","args":)" +
                                  args_json + "}"));
    for (;;) {
      boost::beast::get_lowest_layer(ws_).expires_after(20s);
      boost::beast::flat_buffer buffer;
      boost::beast::error_code ec;
      ws_.read(buffer, ec);
      if (ec) return "read failed: " + ec.message();
      auto frame = velto_json::parse_value(boost::beast::buffers_to_string(buffer.data()));
      if (!frame) return "unreadable frame";
      const auto* got = frame->find("id");
      if (got == nullptr || *got != velto_json::Value(id)) continue;  // an event, or another call
      if (const auto* result = frame->find("result")) return result->as_string();
      if (const auto* error = frame->find("error")) return "error: " + error->as_string();
      return "neither result nor error";
    }
  }

 private:
  boost::asio::io_context io_;
  websocket::stream<boost::beast::tcp_stream> ws_{io_};
  int last_id_ = 0;
};

std::size_t page_loads(const fs::path& data) {
  const auto all = logs(data / "logs");
  std::size_t n = 0;
  for (auto at = all.find("page: loaded"); at != std::string::npos; at = all.find("page: loaded", at + 1))
    ++n;
  return n;
}

// The data folder, without the bridge file an earlier start left: the new one is this start's.
fs::path without_bridge_file(fs::path data) {
  fs::remove(data / "test-bridge.json");
  return data;
}

// One start of the program with the test bridge, connected once the bridge is up.
struct Start {
  explicit Start(const fs::path& local_app_data)
      : data(without_bridge_file(local_app_data / "Velto")),
        loads_before(page_loads(data)),
        app(local_app_data, {{"VELTO_TEST_BRIDGE", "1"}}) {
    const fs::path state_file = data / "test-bridge.json";
    std::optional<velto_json::Value> state;
    pump_until(
        [&] {
          if (!fs::exists(state_file)) return false;
          auto parsed = velto_json::parse_value(velto_testing::read_file(state_file));
          if (parsed) state = std::move(*parsed);
          return state.has_value();
        },
        60s);
    if (!state) throw std::runtime_error("no test bridge: " + logs(data / "logs"));
    bridge = std::make_unique<Bridge>(static_cast<std::uint16_t>(state->find("port")->as_unsigned()),
                                      state->find("token")->as_string());
  }
  // Interrupt, once the page is up and the signal is the program's: the orderly quit, which
  // marks the run clean.
  int quit() {
    bridge.reset();
    if (!pump_until([&] { return page_loads(data) > loads_before; }, 90s)) return -3;
    app.send_signal(SIGINT);
    return app.wait_exit().value_or(-2);
  }
  int kill() {
    bridge.reset();
    app.send_signal(SIGKILL);
    return app.wait_exit().value_or(-2);
  }

  fs::path data;
  std::size_t loads_before;
  VeltoProcess app;
  std::unique_ptr<Bridge> bridge;
};

std::vector<fs::path> crash_files(const fs::path& data) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(data / "crashes", ec))
    out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

constexpr const char* kNoCrash = "null";
constexpr const char* kKilled = R"({"crash_kind":null,"has_minidump":false})";
constexpr const char* kScriptError = R"({"crash_kind":"webview","has_minidump":false})";

class CrashPrompt : public ::testing::Test {
 protected:
  void SetUp() override {
    SHELL_REQUIRE_SERVICES();
    bus_ = std::make_unique<shell_test::PrivateBus>();
    const auto items = tmp_ / "tray-items";
    watcher_ = std::make_unique<shell_test::Background>(std::vector<std::string>{
        "/usr/bin/python3", shell_test::tests_dir() + "/support/fake_sni_watcher.py", items.string()});
    ASSERT_TRUE(pump_until([&] { return fs::exists(items.string() + ".ready"); }));
  }

  velto_testing::TempDir tmp_;
  fs::path data_ = tmp_ / "Velto";
  std::unique_ptr<shell_test::PrivateBus> bus_;
  std::unique_ptr<shell_test::Background> watcher_;
};

// First start, script error, then: offered and dismissed, killed, clean.
TEST_F(CrashPrompt, FollowsCleanKilledAndScriptErrorRuns) {
  {
    Start first(tmp_.path());
    EXPECT_EQ(first.bridge->call("pending_crash_report"), kNoCrash);
    EXPECT_EQ(first.bridge->call("report_js_error", R"({"message":"TypeError: x is undefined"})"), "null");
    const auto written = crash_files(data_);
    ASSERT_EQ(written.size(), 1u);
    const std::string record = velto_testing::read_file(data_ / "crashes" / written[0]);
    EXPECT_NE(record.find(R"("kind": "webview")"), std::string::npos) << record;
    EXPECT_NE(record.find(R"("message": "TypeError: x is undefined")"), std::string::npos) << record;
    EXPECT_NE(record.find(R"("backtrace": null)"), std::string::npos) << record;
    // Written in this run, so it is the next start's to offer.
    EXPECT_EQ(first.bridge->call("pending_crash_report"), kNoCrash);
    EXPECT_EQ(first.quit(), 0);
  }
  {
    Start second(tmp_.path());
    EXPECT_EQ(second.bridge->call("pending_crash_report"), kScriptError);
    EXPECT_EQ(second.bridge->call("dismiss_crash_report"), "null");
    EXPECT_EQ(crash_files(data_), std::vector<fs::path>{});
    EXPECT_EQ(second.bridge->call("pending_crash_report"), kNoCrash);
    EXPECT_EQ(second.bridge->call("dismiss_crash_report"), "null");
    EXPECT_EQ(second.kill(), -1);
  }
  {
    Start third(tmp_.path());
    EXPECT_EQ(third.bridge->call("pending_crash_report"), kKilled);
    EXPECT_EQ(third.bridge->call("pending_crash_report"), kKilled) << "asking does not dismiss";
    EXPECT_EQ(third.quit(), 0);
  }
  Start fourth(tmp_.path());
  EXPECT_EQ(fourth.bridge->call("pending_crash_report"), kNoCrash);
  EXPECT_EQ(fourth.quit(), 0);
}

// Records left before the start: the first listed one does not read, a later one does. Dismissing
// deletes the listed records and minidumps, nothing the start did not list, and not the run-state.
TEST_F(CrashPrompt, AnUnreadableFirstRecordGivesNoKindAndDismissingDeletesTheListedFiles) {
  const fs::path crashes = data_ / "crashes";
  velto_testing::write_file(crashes / "crash-a.json", "");
  velto_testing::write_file(crashes / "crash-b.json", "");
  std::vector<fs::path> listed;
  for (const auto& e : fs::directory_iterator(crashes))
    listed.push_back(e.path());
  ASSERT_EQ(listed.size(), 2u);
  // The program lists the same folder in the same order: the first one it sees is the broken one.
  velto_testing::write_file(listed[0], R"({"kind":"panic","ts":"2025-01-02T03:04:05)");
  velto_testing::write_file(listed[1], R"({"kind":"panic","ts":"2025-01-02T03:04:05+00:00",)"
                                       R"("component":"app","version":"0.1.0","message":"boom"})");
  velto_testing::write_file(crashes / "crash-c.dmp", "MDMP");
  velto_testing::write_file(crashes / "crash-d.dmp.gz", "kept");
  velto_testing::write_file(crashes / "crash-e.JSON", "kept");

  Start run(tmp_.path());
  EXPECT_EQ(run.bridge->call("pending_crash_report"), R"({"crash_kind":null,"has_minidump":true})");
  // Written after the start's listing: the next start's to offer, not this dismissal's to delete.
  EXPECT_EQ(run.bridge->call("report_js_error", R"({"message":"late","stack":"at f app.js:1:2"
})"),
            "null");
  const auto before = crash_files(data_);
  ASSERT_EQ(before.size(), 6u);
  const std::string run_state = velto_testing::read_file(data_ / "run-state.json");
  ASSERT_NE(run_state.find(R"({"clean":false,)"), std::string::npos) << run_state;

  EXPECT_EQ(run.bridge->call("dismiss_crash_report"), "null");
  std::vector<fs::path> expected;
  for (const auto& name : before) {
    const bool listed_by_start = name == "crash-a.json" || name == "crash-b.json" || name == "crash-c.dmp";
    if (!listed_by_start) expected.push_back(name);
  }
  EXPECT_EQ(crash_files(data_), expected);
  EXPECT_EQ(velto_testing::read_file(data_ / "run-state.json"), run_state);
  EXPECT_EQ(run.bridge->call("pending_crash_report"), kNoCrash);
  EXPECT_EQ(run.bridge->call("dismiss_crash_report"), "null");
  EXPECT_EQ(crash_files(data_), expected);
  EXPECT_EQ(run.quit(), 0);
}

}  // namespace
