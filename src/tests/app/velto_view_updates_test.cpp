// The update pill of the navigation bar in the program's own view, against a loopback HTTPS
// update host with a test signing key: the offer, the pill held back while recording, a refused
// package and its retry, and a good package installed over the program, which then runs again
// in the same process with its window where it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bus_support.hpp"
#include "shell/icon/png.hpp"
#include "update_host.hpp"
#include "velto_json/writer.hpp"
#include "velto_testing/temp_dir.hpp"
#include "velto_view.hpp"
#include "x_window.hpp"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app_test::logs;
using app_test::VeltoView;
using shell_test::pump_until;
using shell_test::sh;

const std::string kOffered = "Update available — v0.0.62 · Install & restart";
const std::string kBlocked = "Update ready — finish recording, then install to avoid cutting off the tape";
const std::string kFailed = "Update failed — retry";
const std::string kInstalling = "Installing… ";

// The pill as the page script below reads it: title|text|aria-disabled (blank when
// there is none)|disabled|is-blocked.
std::string pill(const std::string& title, const std::string& text, bool blocked) {
  return title + "|" + text + "|" + (blocked ? "true|false|true" : "|false|false");
}

// The update pill (not the sidecar's), and the pill as one line, "none" while there is none.
const std::string kReadPill =
    "const findPill = () => [...document.querySelectorAll('nav.nav button.update-pill')]"
    ".find(b => !b.textContent.includes('sidecar'));"
    "const readPill = () => { const b = findPill(); return b ? [b.title, b.textContent, "
    "b.getAttribute('aria-disabled'), b.disabled, b.classList.contains('is-blocked')].join('|') : 'none' };";

// Every state the pill shows from now on, kept in the page as window.__pill.
const std::string kWatchPill =
    "(() => { " + kReadPill +
    " window.__pill = []; const note = () => { const seen = readPill(); if "
    "(window.__pill.at(-1) !== seen) window.__pill.push(seen) }; new "
    "MutationObserver(note).observe(document.body, {subtree: true, childList: true, "
    "attributes: true, characterData: true}); note(); return true })()";

std::string js_string(const std::string& text) {
  std::string out;
  velto_json::Writer(out).string(text);
  return out;
}

// The package goes in slices with a pause between them, so the view sees the download rise.
constexpr std::size_t kSlice = 16 * 1024;
constexpr auto kSlicePause = 150ms;

// A package of 20 slices that notes the process it runs in and starts the built program there.
std::string package(const fs::path& marker) {
  const std::string script =
      "#!/bin/sh\necho \"$$\" > '" + marker.string() + "'\nexec '" VELTO_APP "' \"$@\"\n";
  return script + std::string(20 * kSlice - script.size() - 1, '#') + "\n";
}

// The percentages of the "Installing… {p}%" states among the pill's states, in order.
std::vector<int> installing_percents(const std::string& seen) {
  std::vector<int> out;
  static const std::regex each("Installing… (\\d+)%\\|(\\d+)%\\|\\|true\\|false");
  for (auto it = std::sregex_iterator(seen.begin(), seen.end(), each); it != std::sregex_iterator(); ++it)
    if ((*it)[1] == (*it)[2]) out.push_back(std::stoi((*it)[1]));
  return out;
}

// Rising, through three different values at least.
bool rises(const std::vector<int>& ps) {
  return std::is_sorted(ps.begin(), ps.end()) && std::set<int>(ps.begin(), ps.end()).size() >= 3;
}

std::string join(const std::vector<int>& ps) {
  std::string out;
  for (const int p : ps)
    out += (out.empty() ? "" : ", ") + std::to_string(p);
  return out;
}

// The view steps of the update tests: reading the pill, clicking as a user would and keeping a
// picture of the bar.
class UpdateSteps {
 public:
  explicit UpdateSteps(std::function<std::string(const std::string&)> page) : page_(std::move(page)) {}

  std::string read() { return page_("(() => { " + kReadPill + " return readPill() })()"); }
  bool shows(const std::string& want, std::chrono::seconds bound = 30s) {
    return pump_until([&] { return read() == "ok " + js_string(want); }, bound);
  }
  // Clicks the first enabled element under `selector` whose text holds `text`, once there is one.
  bool click(const std::string& selector, const std::string& text, std::chrono::seconds bound = 30s) {
    return pump_until(
        [&] {
          return page_("(() => { const e = [...document.querySelectorAll(" + js_string(selector) +
                       ")].find(e => e.textContent.includes(" + js_string(text) +
                       ") && !e.disabled); e?.click(); return !!e })()") == "ok true";
        },
        bound);
  }
  // Clicks the pill as it is, blocked or not; the answer is the pill right after the click.
  std::string click_pill() {
    return page_("(() => { " + kReadPill +
                 " const b = findPill(); if (!b) return 'none'; b.click(); return new Promise(done => "
                 "setTimeout(() => done(readPill()), 0)) })()");
  }

  // The navigation bar as the screen shows it, kept as `file` among the test pictures.
  bool bar_picture(const std::string& file) {
    const auto rect = page_(
        "(() => { const r = document.querySelector('nav.nav').getBoundingClientRect(); return [r.x, r.y, "
        "r.width, r.height].map(Math.round).join(' ') })()");
    std::istringstream in(rect.size() > 5 ? rect.substr(4, rect.size() - 5) : "");
    std::uint32_t x = 0, y = 0, width = 0, height = 0;
    if (!(in >> x >> y >> width >> height) || width == 0 || height == 0) return false;
    const unsigned long window = app_test::main_window_id();
    if (window == 0) return false;
    // The window paints a moment after the page changed: taken once the bar is drawn, more than
    // its background.
    for (int attempt = 0; attempt < 60; ++attempt, shell_test::pump_for(250ms)) {
      const auto image = app_test::grab_window(window);
      if (!image || x + width > image->width || y + height > image->height) return false;
      shell::icon::Image bar;
      bar.width = width;
      bar.height = height;
      for (std::uint32_t row = y; row < y + height; ++row) {
        const auto from = image->rgba.begin() + (std::size_t(row) * image->width + x) * 4;
        bar.rgba.insert(bar.rgba.end(), from, from + std::size_t(width) * 4);
      }
      std::size_t other = 0;
      for (std::size_t at = 0; at < bar.rgba.size(); at += 4)
        other += !std::equal(bar.rgba.begin() + at, bar.rgba.begin() + at + 3, bar.rgba.begin());
      if (other * 100 >= bar.rgba.size() / 4)
        return shell::icon::write_png(bar, shell_test::shot_dir() / file).has_value();
    }
    return false;
  }

 private:
  std::function<std::string(const std::string&)> page_;
};

fs::path copy_of_program(const fs::path& dir) {
  fs::create_directories(dir / "bin");
  fs::copy_file(VELTO_APP, dir / "bin" / "velto");
  return dir / "bin" / "velto";
}

TEST_F(VeltoView, TheUpdatePillWaitsForTheRecordingAndRetriesARefusedPackage) {
  app_test::UpdateHost host(tmp_.path(), kSlice, kSlicePause);
  const std::string refused = package(tmp_.path() / "new-version-ran");
  // Signed over other bytes.
  host.offer("0.0.62", refused, host.sign(refused + "x", "0.0.62"));
  env_ = host.env();
  without_notification_daemon();
  if (HasFatalFailure()) return;
  // A refused package must leave the program alone: a copy of it, to look at afterwards.
  program_ = copy_of_program(tmp_.path()).string();
  const auto program_size = fs::file_size(program_);
  start();
  if (HasFatalFailure()) return;
  close_notice();
  UpdateSteps steps([this](const std::string& script) { return page(script); });

  // What the user does, and the pill after it.
  struct Step {
    const char* name;
    std::function<bool()> act;
    std::string want;
    const char* picture;
  };
  const Step plan[] = {
      {"offered at start", [] { return true; }, pill(kOffered, "Update", false),
       "velto-view-update-offered.png"},
      {"recording",
       [&] {
         return steps.click("nav.nav button.nav-tab", "Record") &&
                steps.click("[data-testid=mon-row] input[type=checkbox]", "") &&
                steps.click(".rec-actions button", "Start recording") &&
                steps.click("button", "Record anyway");
       },
       pill(kBlocked, "Update", true), "velto-view-update-blocked.png"},
      // Blocked is not disabled: the pill keeps its tooltip and focus, and its click does nothing.
      {"clicked while recording",
       [&] { return steps.click_pill() == "ok " + js_string(pill(kBlocked, "Update", true)); },
       pill(kBlocked, "Update", true), nullptr},
      {"stopped", [&] { return steps.click("nav.nav button", "■ Stop"); }, pill(kOffered, "Update", false),
       nullptr},
  };
  for (const Step& step : plan) {
    SCOPED_TRACE(step.name);
    EXPECT_TRUE(step.act());
    EXPECT_TRUE(steps.shows(step.want)) << steps.read() << "\n" << logs(data_ / "logs");
    if (step.picture != nullptr) {
      EXPECT_TRUE(steps.bar_picture(step.picture));
    }
  }
  // The stop's command comes after anything the blocked click could have sent.
  EXPECT_TRUE(pump_until([&] { return log_count("command: stop_recording") >= 1; }, 10s));
  EXPECT_EQ(log_count("command: install_update"), 0u);

  // Signed over other bytes: downloaded with the pill rising, then refused; "Retry" does it all
  // again.
  for (const std::size_t attempt : {1u, 2u}) {
    SCOPED_TRACE(attempt);
    ASSERT_EQ(page(kWatchPill), "ok true");
    EXPECT_TRUE(steps.click_pill().starts_with("ok \"" + kInstalling));
    if (attempt == 1) {
      EXPECT_TRUE(steps.bar_picture("velto-view-update-installing.png"));
    }
    EXPECT_TRUE(steps.shows(pill(kFailed, "Retry", false), 60s)) << steps.read() << "\n"
                                                                 << logs(data_ / "logs");
    const auto ps = installing_percents(page("window.__pill.join('\\n')"));
    // The last share and the refusal can reach the page in one frame, so 100% may not be drawn.
    EXPECT_TRUE(rises(ps)) << join(ps);
    EXPECT_TRUE(
        pump_until([&] { return log_count("the update's signature does not match") >= attempt; }, 10s))
        << logs(data_ / "logs");
    EXPECT_EQ(log_count("command: install_update"), attempt);
  }
  EXPECT_TRUE(steps.bar_picture("velto-view-update-failed.png"));
  EXPECT_EQ(fs::file_size(program_), program_size);
}

TEST_F(VeltoView, AnInstalledUpdateRunsInTheSameProcessWithTheWindowWhereItWas) {
  app_test::UpdateHost host(tmp_.path(), kSlice, kSlicePause);
  const fs::path marker = tmp_.path() / "new-version-ran";
  const std::string update = package(marker);
  host.offer("0.0.62", update, host.sign(update, "0.0.62"));
  env_ = host.env();
  without_notification_daemon();
  if (HasFatalFailure()) return;
  program_ = copy_of_program(tmp_.path()).string();
  start();
  if (HasFatalFailure()) return;
  close_notice();
  UpdateSteps steps([this](const std::string& script) { return page(script); });
  ASSERT_TRUE(steps.shows(pill(kOffered, "Update", false))) << steps.read() << "\n" << logs(data_ / "logs");
  const auto where = app_test::main_window_geometry();
  ASSERT_TRUE(where.has_value());
  const std::string pid = app_->pid();
  const auto loads = app_test::page_loads(data_);

  ASSERT_EQ(page(kWatchPill), "ok true");
  EXPECT_TRUE(steps.click_pill().starts_with("ok \"" + kInstalling));
  // The page goes with the old program: its pill is read while the download still runs.
  std::vector<int> ps;
  EXPECT_TRUE(pump_until(
      [&] {
        ps = installing_percents(page("window.__pill.join('\\n')"));
        return rises(ps);
      },
      60s))
      << join(ps);

  ASSERT_TRUE(pump_until([&] { return fs::exists(marker) && fs::file_size(marker) > 0; }, 60s))
      << logs(data_ / "logs");
  EXPECT_EQ(velto_testing::read_file(marker), pid + "\n")
      << "the new version runs in the program's own process";
  EXPECT_EQ(velto_testing::read_file(program_), update);
  EXPECT_TRUE(fs::is_empty(data_ / "staging")) << "nothing left staged";

  // The new version is the built program again: its own page, in a window where the old one was.
  ASSERT_TRUE(pump_until([&] { return app_test::page_loads(data_) > loads; }, 90s)) << logs(data_ / "logs");
  EXPECT_TRUE(pump_until(
      [&] { return page("document.querySelectorAll('nav.nav button.nav-tab').length") == "ok 5"; }, 60s))
      << logs(data_ / "logs");
  std::optional<app_test::Geometry> now;
  EXPECT_TRUE(pump_until([&] { return (now = app_test::main_window_geometry()) == where; }, 20s))
      << app_test::describe(now) << " against " << app_test::describe(where);
  EXPECT_TRUE(steps.shows(pill(kOffered, "Update", false))) << "still 0.0.61: " << steps.read();
  // The old run ended in order, so the new one has no crash to report.
  EXPECT_EQ(page("window.webkit.messageHandlers.velto.postMessage({cmd: 'pending_crash_report', args: {}})"
                 ".then(v => String(v))"),
            R"(ok "null")");
  EXPECT_TRUE(shows({0x12, 0x14, 0x17}, "velto-view-after-update.png"));
  EXPECT_EQ(app_->pid(), pid);
}

}  // namespace
