// The bar's warnings in the program's own view with the data folder on a small tmpfs: filled
// while recording until the recorder warns of low disk space, then a recorded window killed, then
// "Dismiss"; started again with every port of the local API held, the trade-capture warning keeps
// the idle badge degraded while the bar offers Start, and "Dismiss" keeps it.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>

#include <fmt/format.h>

#include "record_page.hpp"
#include "recordable_window.hpp"
#include "velto_testing/own_mounts.hpp"
#include "velto_view.hpp"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app_test::kBadge;
using app_test::kBannerTitle;
using app_test::kRowBoxes;
using app_test::logs;
using app_test::VeltoView;
using shell_test::pump_until;

// The recorder stops below 200 MiB free and warns at ten times that; the tmpfs leaves room above
// the warning line for the start.
constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kWarnFreeMib = 10 * 200;
constexpr std::uint64_t kTmpfsMib = kWarnFreeMib + 100;
// Each pipeline looks at the free space every 120 frames: 4 s at the window's 30 frames a second.
constexpr auto kDiskCheck = 4s;
// The stall warning: a source's index older than 3 segments of 4 s and 4 s more on two watchdog
// cycles of 2 s in a row, after the window's loss is seen (a few seconds).
constexpr auto kStallBound = (3 * 4s + 4s) + 2 * 2s + 10s;
constexpr const char* kOwnMounts = "VELTO_VIEW_OWN_MOUNTS";
constexpr const char* kChartTitle = "Disk Chart";

const std::string kDismiss = "document.querySelector('.degraded-banner button[aria-label=Dismiss]')";
const std::string kRecordAnyway =
    "[...document.querySelectorAll('button')].find(b => b.textContent === 'Record anyway')";

std::uint64_t free_mib(const fs::path& dir) {
  struct statvfs s {};
  return ::statvfs(dir.c_str(), &s) == 0 ? s.f_bavail * s.f_frsize / kMiB : 0;
}

// A tmpfs of `mib` MiB on `dir` for as long as it lives; detached at the end, as the program may
// still hold files in it when a test ends early.
class Tmpfs {
 public:
  Tmpfs(const fs::path& dir, std::uint64_t mib) : dir_(dir) {
    fs::create_directories(dir_);
    mounted_ =
        ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, fmt::format("size={}m,mode=0700", mib).c_str()) == 0;
  }
  ~Tmpfs() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;
  bool mounted() const { return mounted_; }

 private:
  fs::path dir_;
  bool mounted_ = false;
};

// A file of `bytes` that takes that much room on its drive.
bool fill(const fs::path& file, std::uint64_t bytes) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = ::posix_fallocate(fd, 0, static_cast<off_t>(bytes)) == 0;
  ::close(fd);
  return ok;
}

TEST_F(VeltoView, OnANearlyFullDiskTheBarWarnsAndAKilledWindowMakesItCritical) {
  if (std::getenv(kOwnMounts) == nullptr) {
    const auto status = velto_testing::rerun_with_own_mounts(kOwnMounts);
    if (!status) GTEST_SKIP() << "no user and mount namespace of the test's own here";
    EXPECT_EQ(*status, 0) << "the run in its own namespaces failed (its output is above)";
    return;
  }
  // Dunst started on the test display can keep the program from ending; its own bus has none.
  without_notification_daemon();
  if (HasFatalFailure()) return;
  const Tmpfs disk(data_, kTmpfsMib);
  ASSERT_TRUE(disk.mounted()) << "mount: " << std::strerror(errno);
  ASSERT_GT(free_mib(data_), kWarnFreeMib);
  std::optional<app_test::RecordableWindow> chart;
  chart.emplace(tmp_.path(), kChartTitle);
  const std::string xid = chart->xid();
  ASSERT_FALSE(xid.empty());

  [&] {
    start();
    if (HasFatalFailure()) return;
    close_notice();
    app_test::RecordPage rec([this](const std::string& script) { return page(script); });
    const std::string chart_box = fmt::format(
        "document.querySelector('.rec-row input[type=checkbox][aria-label=\"{}\"]')", kChartTitle);

    // The first monitor, which shows the window, and the window itself.
    ASSERT_TRUE(rec.open_record_tab()) << logs(data_ / "logs");
    ASSERT_TRUE(rec.tick(kRowBoxes + "[0]"));
    ASSERT_TRUE(rec.tick(chart_box)) << logs(data_ / "logs");
    ASSERT_TRUE(rec.text_becomes(".rec-status", "2 sources selected")) << rec.text(".rec-status");
    ASSERT_TRUE(rec.press(app_test::kStartRecording, "Return"));
    ASSERT_TRUE(rec.shows_text("No trading platform is connected")) << logs(data_ / "logs");
    ASSERT_TRUE(rec.press(kRecordAnyway, "Return"));
    ASSERT_TRUE(rec.shows_text("Recording started", 20s)) << logs(data_ / "logs");
    ASSERT_TRUE(pump_until(
        [&] { return app_test::recorded(data_, "monitor-1") && app_test::recorded(data_, "window-" + xid); },
        20s))
        << shell_test::sh("find " + data_.string() + "/sessions -type f -printf '%p %s\\n'");
    EXPECT_TRUE(rec.text_becomes(kBadge + " .rec-label", "REC"));
    EXPECT_EQ(page("document.querySelectorAll('.degraded-banner').length"), "ok 0");

    // Filled past the warning line: the next free-space check of a pipeline warns.
    ASSERT_TRUE(fill(data_ / "filler", (free_mib(data_) - kWarnFreeMib + 50) * kMiB));
    ASSERT_LT(free_mib(data_), kWarnFreeMib);
    EXPECT_TRUE(rec.shows_text("Disk low — ", 2 * kDiskCheck + 5s)) << logs(data_ / "logs");
    EXPECT_TRUE(rec.text_becomes(kBadge + " .rec-label", "Disk low")) << rec.text(kBadge + " .rec-label");
    EXPECT_EQ(rec.badge_classes(), R"(ok ["rec--degraded"])");
    EXPECT_TRUE(rec.text_becomes(kBannerTitle, "Warning: Disk low")) << rec.text(kBannerTitle);
    const std::string detail = rec.text(".degraded-banner-detail");
    EXPECT_TRUE(
        std::regex_match(detail, std::regex(R"(ok "\d+ MB free on the recording drive\. Recording stops )"
                                            R"(automatically below 200 MB — free up space soon\.")")))
        << detail;
    EXPECT_EQ(page("document.querySelectorAll('" + kBadge + " .rec-timer').length"), "ok 1");
    EXPECT_TRUE(app_test::grab("velto-view-bar-disk-low.png"));

    // The recorded window killed: reconnecting at once, the stall warning once its footage stops.
    chart.reset();
    EXPECT_TRUE(rec.shows_text(fmt::format("Reconnecting to {}…", kChartTitle), 15s)) << logs(data_ / "logs");
    EXPECT_TRUE(rec.text_becomes(kBannerTitle, "Critical: Disk low +1 more", kStallBound))
        << rec.text(kBannerTitle) << "\n"
        << logs(data_ / "logs");
    EXPECT_EQ(rec.text(kBadge + " .rec-label"), R"(ok "Disk low")");
    EXPECT_EQ(rec.badge_classes(), R"(ok ["rec--degraded","rec--crit"])");
    EXPECT_TRUE(app_test::grab("velto-view-bar-disk-low-window-lost.png"));

    // "Dismiss" drops both: with no trade-capture warning nothing is left.
    ASSERT_TRUE(rec.press(kDismiss, "Return"));
    EXPECT_TRUE(pump_until(
        [&] { return page("document.querySelectorAll('.degraded-banner').length") == "ok 0"; }, 5s))
        << rec.text(kBannerTitle);
    EXPECT_TRUE(rec.text_becomes(kBadge + " .rec-label", "REC")) << rec.text(kBadge + " .rec-label");

    ASSERT_TRUE(rec.press(app_test::kBarStop, "Return"));
    EXPECT_TRUE(rec.shows_text("Recording stopped", 20s)) << logs(data_ / "logs");
  }();
  if (HasFatalFailure()) return;
  fs::remove(data_ / "filler");
  quit();
  if (HasFailure()) return;

  // Started again with every port of the local API held by another listener.
  const app_test::HeldPorts ports(8765, 8774);
  ASSERT_TRUE(ports.all_held());
  [&] {
    start();
    if (HasFatalFailure()) return;
    app_test::RecordPage rec([this](const std::string& script) { return page(script); });
    EXPECT_TRUE(rec.text_becomes(kBannerTitle, "Critical: Trade capture down", 20s))
        << rec.text(kBannerTitle) << "\n"
        << logs(data_ / "logs");
    ASSERT_TRUE(rec.open_record_tab()) << logs(data_ / "logs");
    ASSERT_TRUE(rec.tick(kRowBoxes + "[0]"));
    EXPECT_TRUE(rec.text_becomes(".nav-rec-btn", "● Start")) << rec.text(".nav-rec-btn");
    EXPECT_EQ(rec.text(kBadge + " .rec-label"), R"(ok "Trade capture down")");
    EXPECT_EQ(rec.badge_classes(), R"(ok ["rec--degraded","rec--crit"])");
    EXPECT_EQ(page("document.querySelectorAll('" + kBadge + " .rec-timer').length"), "ok 0");
    EXPECT_TRUE(app_test::grab("velto-view-bar-ports-taken-idle.png"));

    ASSERT_TRUE(rec.press(kDismiss, "Return"));
    shell_test::pump_for(500ms);
    EXPECT_EQ(rec.text(kBannerTitle), R"(ok "Critical: Trade capture down")");
    EXPECT_EQ(rec.text(".nav-rec-btn"), R"(ok "● Start")");
  }();
  quit();
}

}  // namespace
