// The Record tab in the program's own view, used from the keyboard: both monitors of the test
// display recorded and stopped, with the usage events the program queues for sending; and the bar's banner
// and badge while trade capture is down, with a recorded monitor lost on top of it.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bus_support.hpp"
#include "http_client.hpp"
#include "record_page.hpp"
#include "velto_json/value.hpp"
#include "velto_testing/temp_dir.hpp"
#include "velto_view.hpp"
#include "x_window.hpp"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app_test::grab;
using app_test::HeldPorts;
using app_test::kBadge;
using app_test::kBannerTitle;
using app_test::kBarStop;
using app_test::kRowBoxes;
using app_test::kStartRecording;
using app_test::logs;
using app_test::recorded;
using app_test::RecordPage;
using app_test::VeltoView;
using shell_test::pump_until;
using shell_test::sh;

// The props of the usage events of that name the program has queued for sending, in order.
std::vector<velto_json::Value> spooled(const fs::path& data, const std::string& event) {
  std::vector<velto_json::Value> out;
  std::error_code ec;
  const fs::path file = data / "telemetry" / "spool.jsonl";
  if (!fs::exists(file, ec)) return out;
  std::istringstream lines(velto_testing::read_file(file));
  for (std::string line; std::getline(lines, line);) {
    auto parsed = velto_json::parse_value(line);
    if (!parsed || !parsed->is_object()) continue;
    const auto* name = parsed->find("event");
    const auto* props = parsed->find("props");
    if (name != nullptr && name->is_string() && name->as_string() == event && props != nullptr)
      out.push_back(*props);
  }
  return out;
}

::testing::AssertionResult member_is(const velto_json::Value& object, const std::string& key,
                                     const velto_json::Value& want) {
  const auto* got = object.find(key);
  if (got != nullptr && *got == want) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << key << " is " << (got ? got->describe() : "absent") << ", not "
                                       << want.describe() << " in " << object.describe();
}

// The test display's second monitor, taken away while it lives.
class RemovedMonitor {
 public:
  RemovedMonitor() { removed_ = sh("xrandr --delmonitor MON-B && echo removed") == "removed\n"; }
  ~RemovedMonitor() { put_back(); }
  RemovedMonitor(const RemovedMonitor&) = delete;
  RemovedMonitor& operator=(const RemovedMonitor&) = delete;
  bool removed() const { return removed_; }
  void put_back() {
    if (removed_) (void)sh("xrandr --setmonitor MON-B 1920/508x1080/286+1920+0 none");
    removed_ = false;
  }

 private:
  bool removed_ = false;
};

TEST_F(VeltoView, TheRecordTabRecordsBothMonitorsFromTheKeyboard) {
  const std::string token = "velto-view-token";
  env_ = {{"VELTO_TOKEN", token}};
  start();
  if (HasFatalFailure()) return;
  close_notice();
  RecordPage rec([this](const std::string& script) { return page(script); });

  ASSERT_TRUE(rec.open_record_tab()) << logs(data_ / "logs");
  EXPECT_EQ(rec.text(".rec-status"), R"(ok "Select at least one source")");
  ASSERT_TRUE(rec.tick_both()) << rec.text(".rec-status");
  EXPECT_EQ(page("[..." + kRowBoxes + "].map(b => b.checked)"), "ok [true,true]");
  EXPECT_EQ(rec.text(".nav-rec-btn"), R"(ok "● Start")");
  EXPECT_TRUE(grab("velto-view-record-idle.png"));

  // An add-on's health call makes a platform live, so the start asks nothing.
  std::optional<velto_json::Value> endpoint;
  ASSERT_TRUE(pump_until(
      [&] {
        std::error_code ec;
        if (!fs::exists(data_ / "sidecar.json", ec)) return false;
        auto parsed = velto_json::parse_value(velto_testing::read_file(data_ / "sidecar.json"));
        if (parsed) endpoint = std::move(*parsed);
        return endpoint.has_value();
      },
      30s));
  std::smatch m;
  const std::string base_url = endpoint->find("base_url")->as_string();
  ASSERT_TRUE(std::regex_search(base_url, m, std::regex(R"(127\.0\.0\.1:(\d+))"))) << base_url;
  const auto port = static_cast<std::uint16_t>(std::stoi(m[1]));
  EXPECT_EQ(
      shell_test::http_request(port, "GET", "/v1/health", "127.0.0.1:" + std::to_string(port),
                               {{"Authorization", "Bearer " + token}, {"X-Velto-Sidecar", "ninjatrader/8.1"}})
          .status,
      200);

  ASSERT_TRUE(rec.press(kStartRecording, "Return"));
  EXPECT_TRUE(rec.shows_text("Recording started", 20s)) << logs(data_ / "logs");
  EXPECT_EQ(page("document.body.innerText.includes('No trading platform is connected')"), "ok false");
  EXPECT_TRUE(rec.text_becomes(kBadge + " .rec-label", "REC"));
  std::string label;
  EXPECT_TRUE(pump_until(
      [&] {
        label = page("document.querySelector('" + kBadge + "').getAttribute('aria-label')");
        return std::regex_match(label, std::regex(R"(ok "Recording, 00:0[1-9] elapsed")"));
      },
      10s))
      << label;
  // The page's usage events, as the program queued them for sending.
  std::vector<velto_json::Value> started;
  EXPECT_TRUE(pump_until([&] { return !(started = spooled(data_, "recording_started")).empty(); }, 10s))
      << sh("cat " + (data_ / "telemetry" / "spool.jsonl").string());
  ASSERT_EQ(started.size(), 1u);
  EXPECT_TRUE(member_is(started[0], "source_count", 2));
  EXPECT_TRUE(member_is(started[0], "resumed", false));

  EXPECT_TRUE(pump_until([&] { return recorded(data_, "monitor-1") && recorded(data_, "monitor-2"); }, 20s))
      << sh("find " + data_.string() + "/sessions -type f -printf '%p %s\\n'");
  EXPECT_TRUE(grab("velto-view-record-recording.png"));

  ASSERT_TRUE(rec.press(kBarStop, "Return"));
  EXPECT_TRUE(rec.shows_text("Recording stopped", 20s)) << logs(data_ / "logs");
  std::vector<velto_json::Value> stopped;
  EXPECT_TRUE(pump_until([&] { return !(stopped = spooled(data_, "recording_stopped")).empty(); }, 10s))
      << sh("cat " + (data_ / "telemetry" / "spool.jsonl").string());
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_TRUE(member_is(stopped[0], "stop_reason", "user"));
  EXPECT_TRUE(pump_until([&] { return rec.text(kBadge + " .rec-label") != R"(ok "REC")"; }, 10s));
  EXPECT_TRUE(rec.text_becomes(".nav-rec-btn", "● Start"));
  EXPECT_EQ(page("!!" + kStartRecording), "ok true");
}

// Trade capture down from the start (every port the local API may take is held), then a
// recorded monitor lost: the banner leads with the lost source, and "Dismiss" keeps only the
// trade-capture warning.
// The program must end on the interrupt here too: after the monitor's removal its main thread
// was seen waiting for ever inside GDK on an X reply.
TEST_F(VeltoView, WithTradeCaptureDownTheBarWarnsAndALostMonitorLeadsTheBanner) {
  const HeldPorts ports(8765, 8774);
  ASSERT_TRUE(ports.all_held());
  start();
  if (HasFatalFailure()) return;
  close_notice();
  RecordPage rec([this](const std::string& script) { return page(script); });

  EXPECT_TRUE(rec.text_becomes(kBannerTitle, "Critical: Trade capture down", 20s))
      << rec.text(kBannerTitle) << "\n"
      << logs(data_ / "logs");
  ASSERT_TRUE(rec.open_record_tab()) << logs(data_ / "logs");
  ASSERT_TRUE(rec.tick_both()) << rec.text(".rec-status");
  EXPECT_TRUE(rec.text_becomes(".nav-rec-btn", "● Start")) << rec.text(".nav-rec-btn");
  EXPECT_EQ(rec.text(kBadge + " .rec-label"), R"(ok "Trade capture down")");
  EXPECT_EQ(rec.badge_classes(), R"(ok ["rec--degraded","rec--crit"])");
  EXPECT_EQ(page("document.querySelectorAll('" + kBadge + " .rec-timer').length"), "ok 0");
  EXPECT_TRUE(grab("velto-view-bar-trade-capture.png"));

  // No platform can reach the program, so the start asks first.
  ASSERT_TRUE(rec.press(kStartRecording, "Return"));
  ASSERT_TRUE(rec.shows_text("No trading platform is connected")) << logs(data_ / "logs");
  const std::string record_anyway =
      "[...document.querySelectorAll('button')].find(b => b.textContent === 'Record anyway')";
  ASSERT_TRUE(rec.press(record_anyway, "Return"));
  EXPECT_TRUE(rec.shows_text("Recording started", 20s)) << logs(data_ / "logs");
  ASSERT_TRUE(pump_until([&] { return recorded(data_, "monitor-2"); }, 20s))
      << sh("find " + data_.string() + "/sessions -type f -printf '%p %s\\n'");

  RemovedMonitor gone;
  ASSERT_TRUE(gone.removed());
  EXPECT_TRUE(rec.shows_text("Reconnecting to Monitor 2…", 30s)) << logs(data_ / "logs");
  EXPECT_TRUE(rec.text_becomes(kBannerTitle, "Critical: Source lost +1 more")) << rec.text(kBannerTitle);
  EXPECT_EQ(rec.text(kBadge + " .rec-label"), R"(ok "Source lost")");
  EXPECT_TRUE(rec.badge_classes().find("rec--crit") != std::string::npos) << rec.badge_classes();
  EXPECT_TRUE(grab("velto-view-bar-source-lost.png"));

  ASSERT_TRUE(rec.press("document.querySelector('.degraded-banner button[aria-label=Dismiss]')", "Return"));
  EXPECT_TRUE(rec.text_becomes(kBannerTitle, "Critical: Trade capture down")) << rec.text(kBannerTitle);
  gone.put_back();
  EXPECT_TRUE(rec.shows_text("Reconnected to Monitor 2", 15s)) << logs(data_ / "logs");

  ASSERT_TRUE(rec.press(kBarStop, "Return"));
  EXPECT_TRUE(rec.shows_text("Recording stopped", 20s)) << logs(data_ / "logs");
  // The banner still leads with trade capture. Under load the watchdog can raise its stall warning
  // for the monitor that was away while the stop is under way, which then counts as "+1 more".
  EXPECT_TRUE(pump_until(
      [&] { return rec.text(kBannerTitle).starts_with(R"(ok "Critical: Trade capture down)"); }, 10s))
      << rec.text(kBannerTitle);
  EXPECT_TRUE(rec.text_becomes(".nav-rec-btn", "● Start"));
}

}  // namespace
