// The health mark and the recording events of the real program, driven through the test bridge
// as the page drives it: the tray's tooltip and dot while recording, a microphone that goes away
// mid-recording, a trade that closes with nothing recording, and the main loop staying free while
// a large recording stops.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>
#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>

#include <boost/beast/http.hpp>

#include "bus_support.hpp"
#include "health/health.hpp"
#include "local_api.hpp"
#include "recordable_window.hpp"
#include "shell/icon/image.hpp"
#include "shell/icon/png.hpp"
#include "velto_start.hpp"
#include "velto_testing/temp_dir.hpp"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app_test::BridgeClient;
using app_test::logs;
using app_test::RecordableWindow;
using app_test::VeltoProcess;
using shell_test::pump_until;
using shell_test::run_pumping;
using shell_test::sh;

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
    s.pop_back();
  return s;
}

std::int64_t monotonic_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The program with the test bridge beside a private session bus and a tray host.
class HealthE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    SHELL_REQUIRE_SERVICES();
    desktop_ = std::make_unique<shell_test::TrayDesktop>(tmp_ / "tray-items");
    ASSERT_TRUE(desktop_->ready());
  }
  void TearDown() override {
    bridge_.reset();
    if (app_) {
      app_->send_signal(SIGINT);
      app_->wait_exit();
    }
    for (auto it = modules_.rbegin(); it != modules_.rend(); ++it)
      sh("pactl unload-module " + *it);
    run_pumping({"dunstctl", "close-all"});
  }

  void start(std::vector<std::pair<std::string, std::string>> env = {}) {
    env.emplace_back("VELTO_TEST_BRIDGE", "1");
    app_ = std::make_unique<VeltoProcess>(tmp_.path(), env);
    bridge_ = app_test::connect_bridge(data_);
    ASSERT_TRUE(bridge_) << logs(data_ / "logs");
    const auto item = desktop_->item(30s);
    ASSERT_TRUE(item);
    service_ = item->service;
    path_ = item->path;
  }

  // A property of the tray item as the tray host reads it.
  std::string tray_property(const std::string& name) {
    auto out =
        run_pumping({"gdbus", "call", "--session", "--dest", service_, "--object-path", path_, "--method",
                     "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", name});
    std::smatch m;
    if (out && std::regex_search(*out, m, std::regex("<'([^']*)'>"))) return m[1].str();
    return out ? *out : "";
  }
  bool title_becomes(const std::string& text) {
    return pump_until([&] { return tray_property("Title") == text; }, 20s);
  }
  std::optional<shell::icon::Image> tray_icon() {
    auto png = shell::icon::read_png(fs::path(tray_property("IconThemePath")) /
                                     (tray_property("IconName") + ".png"));
    if (!png) return std::nullopt;
    return *png;
  }
  bool icon_becomes(app::health::TrayMark mark) {
    const auto want = app::health::marked_icon(shell::icon::default_window_icon(), mark);
    return pump_until([&] { return tray_icon() == want; }, 20s);
  }

  // Turns the audio tracks on; `mic` is the device id ("" for the default).
  void record_audio(bool desktop, bool mic, const std::string& mic_id = "") {
    std::string settings = bridge_->call("get_settings");
    ASSERT_EQ(settings.rfind("{", 0), 0u) << settings;
    const auto set = [&](const std::string& from, const std::string& to) {
      const auto at = settings.find(from);
      ASSERT_NE(at, std::string::npos) << from << " in " << settings;
      settings.replace(at, from.size(), to);
    };
    set(R"("record_desktop_audio":false)",
        std::string(R"("record_desktop_audio":)") + (desktop ? "true" : "false"));
    set(R"("record_microphone":false)", std::string(R"("record_microphone":)") + (mic ? "true" : "false"));
    set(R"("microphone_device_id":"")", R"("microphone_device_id":")" + mic_id + "\"");
    ASSERT_EQ(bridge_->call("set_settings", R"({"settings":)" + settings + "}"), "null");
  }

  std::string load_module(const std::string& args) {
    const std::string index = trimmed(sh("pactl load-module " + args));
    modules_.push_back(index);
    return index;
  }

  velto_testing::TempDir tmp_;
  fs::path data_ = tmp_ / "Velto";
  std::unique_ptr<shell_test::TrayDesktop> desktop_;
  std::unique_ptr<VeltoProcess> app_;
  std::unique_ptr<BridgeClient> bridge_;
  std::string service_, path_;
  std::vector<std::string> modules_;
};

TEST_F(HealthE2e, TheTrayFollowsRecordingAndAMicrophoneThatGoesAwayWarnsThePage) {
  // A microphone of this test's own, so taking it away touches no other test's devices.
  const std::string tag = std::to_string(::getpid());
  load_module("module-null-sink sink_name=health_feed_" + tag + " rate=48000 channels=1");
  const std::string mic = load_module("module-virtual-source source_name=health_mic_" + tag +
                                      " master=health_feed_" + tag + ".monitor");
  ASSERT_FALSE(mic.empty());
  start();
  record_audio(false, true, "health_mic_" + tag);

  EXPECT_EQ(bridge_->call("start_recording", R"({"sourceIds":["monitor-1"]})"),
            R"(["monitor-1","audio-mic"])");
  EXPECT_TRUE(title_becomes("Velto — Recording · 2 sources")) << tray_property("Title");
  EXPECT_TRUE(icon_becomes(app::health::TrayMark::Recording));

  // The track's stream dies with its device: the page hears of it, the video goes on.
  sh("pactl unload-module " + mic);
  modules_.erase(std::find(modules_.begin(), modules_.end(), mic));
  const auto warning = bridge_->wait_event("recording://warning", "Microphone stopped recording (");
  ASSERT_TRUE(warning) << logs(data_ / "logs");
  EXPECT_TRUE(
      std::regex_match(warning->payload,
                       std::regex(R"(\{"kind":"source-lost","detail":"Microphone stopped recording \(.+\)\. )"
                                  R"(Video keeps recording; the track resumes automatically if the device )"
                                  R"(returns\."\})")))
      << warning->payload;
  EXPECT_EQ(bridge_->call("recording_active"), "true");
  EXPECT_EQ(tray_property("Title"), "Velto — Recording · 2 sources") << "a lost track is no health event";

  EXPECT_EQ(bridge_->call("stop_recording"), "null");
  EXPECT_TRUE(bridge_->wait_event("recording://stopped", "null"));
  EXPECT_TRUE(title_becomes("Velto — Idle")) << tray_property("Title");
  EXPECT_TRUE(icon_becomes(app::health::TrayMark::Plain));
}

using app_test::post_fill;

std::string fill_body(const std::string& id, const std::string& side, const std::string& ts) {
  return R"({"fill_id":")" + id + R"(","instrument":"NQ 03-25","account":"SIM101","side":")" + side +
         R"(","size":1,"price":100.25,"timestamp":")" + ts + R"("})";
}

TEST_F(HealthE2e, ATradeClosedWhileIdleRaisesTheNoticeAndTheAlertUntilTheWindowIsFocused) {
  const std::string token = "health-test-token";
  start({{"VELTO_TOKEN", token}});
  ASSERT_TRUE(pump_until([&] { return fs::exists(data_ / "sidecar.json"); }, 30s));
  std::smatch m;
  const std::string endpoint = velto_testing::read_file(data_ / "sidecar.json");
  ASSERT_TRUE(std::regex_search(endpoint, m, std::regex(R"(127\.0\.0\.1:(\d+))"))) << endpoint;
  const auto port = static_cast<std::uint16_t>(std::stoi(m[1]));

  const std::string now = trimmed(sh("date -u +%Y-%m-%dT%H:%M:%SZ"));
  ASSERT_EQ(post_fill(port, token, fill_body("h-open", "buy", now)), 202);
  ASSERT_EQ(post_fill(port, token, fill_body("h-close", "sell", now)), 202);

  std::optional<std::string> history;
  EXPECT_TRUE(pump_until(
      [&] {
        history = run_pumping({"dunstctl", "history"});
        return history && history->find("Trade not captured") != std::string::npos;
      },
      30s))
      << logs(data_ / "logs");
  if (history) {
    EXPECT_NE(history->find("A trade just closed with no recording running — footage was not captured."),
              std::string::npos);
  }
  EXPECT_TRUE(title_becomes("Velto — ALERT: a trade closed with no recording")) << tray_property("Title");
  EXPECT_TRUE(icon_becomes(app::health::TrayMark::Alert));

  // Focusing the main window clears the alert.
  const std::string window = trimmed(sh("xdotool search --sync --onlyvisible --name '^Velto$' | head -1"));
  ASSERT_NE(window, "failed");
  sh("xdotool windowfocus --sync " + window + " || true");
  EXPECT_TRUE(title_becomes("Velto — Idle")) << tray_property("Title");
  EXPECT_TRUE(icon_becomes(app::health::TrayMark::Plain));
}

// The bound on a gap. The instrumented build runs its -O0 code several times slower, beside the
// other tests of its pass, so its firings come late all through a stop; a stop that blocked the
// loop would still show there as one gap about as long as the stop (a second or more).
#if defined(__SANITIZE_ADDRESS__)
constexpr std::int64_t kWorstGapMs = 400;
#else
constexpr std::int64_t kWorstGapMs = 100;
#endif

// While three screens and two audio tracks stop, the main loop's 50 ms timeout keeps firing on
// time, and a second call of the command thread answers after the stop. A stop that blocks the
// loop misses every try; a busy machine that only starves it now and then does not, so the
// recording is stopped up to three times before the worst gap counts.
TEST_F(HealthE2e, TheMainLoopStaysFreeWhileALargeRecordingStops) {
  const fs::path probe = tmp_ / "loop-probe";
  start({{"VELTO_TEST_LOOP_PROBE", probe.string()}});
  record_audio(true, true);
  RecordableWindow chart(tmp_.path());
  const std::string window = chart.xid();
  ASSERT_FALSE(window.empty());

  std::int64_t worst = 0, worst_at = 0, took = 0;
  std::size_t firings = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::string started = bridge_->call(
        "start_recording", R"({"sourceIds":["monitor-1","monitor-2","window:)" + window + R"("]})");
    ASSERT_EQ(started, R"(["monitor-1","monitor-2","window:)" + window + R"(","audio-desktop","audio-mic"])")
        << logs(data_ / "logs");
    // A few segments in every source, so the stop has real files to finish.
    shell_test::pump_for(3s);

    const std::int64_t from = monotonic_ms();
    const int stop = bridge_->send("stop_recording");
    const int active = bridge_->send("recording_active");
    ASSERT_EQ(bridge_->answer(stop), "null");
    ASSERT_EQ(bridge_->answer(active), "false");
    const std::int64_t to = monotonic_ms();
    const auto& order = bridge_->answer_order();
    ASSERT_GE(order.size(), 2u);
    ASSERT_EQ(order[order.size() - 2], stop);
    ASSERT_EQ(order.back(), active);
    shell_test::pump_for(300ms);

    // Every firing from the stop's call to just after its answer came within the bound of the last.
    std::ifstream in(probe);
    std::int64_t at = 0, gap = 0;
    worst = 0;
    worst_at = 0;
    firings = 0;
    took = to - from;
    while (in >> at >> gap) {
      if (at < from || at > to + 100) continue;
      ++firings;
      if (gap > worst) worst_at = at - from;
      worst = std::max(worst, gap);
    }
    ASSERT_GT(firings, 0u);
    if (worst <= kWorstGapMs) break;
  }
  EXPECT_LE(worst, kWorstGapMs)
      << "stop took " << took << " ms over " << firings << " firings; the worst gap ended " << worst_at
      << " ms after the call\n"
      << logs(data_ / "logs").substr(logs(data_ / "logs").find("command: stop_recording"));
}

}  // namespace
