// The program's own WebKitGTK view, not a browser on the test bridge: the main window fitted
// into the monitors from any saved placement, page script from outside velto:// kept from the
// command bridge, navigation away refused, and the chosen theme across a restart.
#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bus_support.hpp"
#include "page_script.hpp"
#include "shell/icon/png.hpp"
#include "velto_json/writer.hpp"
#include "velto_testing/temp_dir.hpp"
#include "velto_view.hpp"
#include "x_window.hpp"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app_test::Geometry;
using app_test::logs;
using app_test::main_window_geometry;
using app_test::VeltoView;
using shell_test::pump_until;
using shell_test::sh;

TEST_F(VeltoView, TheMainWindowIsFittedIntoAMonitorFromAnySavedPlacement) {
  // GDK knows only the first of the display's two monitors (the second has no output of its
  // own), so every placement ends inside 1920 x 1080 at 0,0.
  struct Case {
    std::string name, saved;
    Geometry want;
  };
  const std::vector<Case> cases = {
      {"larger than the monitor, far off the screen",
       R"({"width":5000,"height":3000,"x":-4000,"y":9000})",
       {0, 0, 1920, 1080}},
      {"too small, past the bottom right",
       R"({"width":800,"height":600,"x":1500,"y":700})",
       {720, 320, 1200, 760}},
      {"too small, inside", R"({"width":800,"height":600,"x":500,"y":100})", {500, 100, 1200, 760}},
      {"half off the left", R"({"width":1600,"height":900,"x":-800,"y":100})", {0, 100, 1600, 900}},
      {"kept as it was", R"({"width":1400,"height":800,"x":100,"y":200})", {100, 200, 1400, 800}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(data_);
    std::ofstream(data_ / ".window-state.json", std::ios::trunc)
        << R"({"main":)" << c.saved.substr(0, c.saved.size() - 1) << R"(,"maximized":false,"visible":true}})";
    start();
    if (HasFatalFailure()) return;
    std::optional<Geometry> g;
    const bool fitted = pump_until(
        [&] {
          g = main_window_geometry();
          return g == c.want;
        },
        20s);
    EXPECT_TRUE(fitted) << app_test::describe(g) << "\n" << logs(data_ / "logs");
    EXPECT_EQ(page("document.title"), R"(ok "Velto")");
    quit();
  }
}

TEST_F(VeltoView, ScriptFromOutsideNeverReachesTheBridgeAndNavigationAwayIsRefused) {
  start();
  if (HasFatalFailure()) return;
  const std::string probe = "command: report_js_error";
  ASSERT_EQ(log_count(probe), 0u);

  // Inline code planted by page script: the policy keeps it from running.
  EXPECT_EQ(page(R"js(new Promise(done => {
      const s = document.createElement('script');
      s.textContent = "window.__planted = 'script'; window.webkit.messageHandlers.velto.postMessage({cmd: 'report_js_error', args: {message: 'planted', stack: null}})";
      document.head.appendChild(s);
      const d = document.createElement('div');
      d.innerHTML = '<img src="velto://app/no-such.png" onerror="window.__planted = \'handler\'">';
      document.body.appendChild(d);
      setTimeout(() => done(window.__planted ?? null), 1000);
    }))js"),
            "ok null");

  // Frames from elsewhere never load, so nothing of theirs can call a command.
  for (const std::string src : {"data:text/html,<script>window.parent.postMessage('loaded','*');"
                                "window.webkit.messageHandlers.velto.postMessage({cmd:'report_js_error',"
                                "args:{message:'framed',stack:null}})</script>",
                                "http://127.0.0.1:9/", "file:///etc/hostname", "about:blank#elsewhere"}) {
    SCOPED_TRACE(src);
    std::string src_js;
    velto_json::Writer(src_js).string(src);
    const auto answer = page(
        "new Promise(done => { let said = null; addEventListener('message', e => said = "
        "String(e.data)); const f = document.createElement('iframe'); f.src = " +
        src_js +
        "; document.body.appendChild(f); setTimeout(() => { let where; try { where = "
        "f.contentWindow.location.href } catch (e) { where = 'cross-origin' } f.remove(); "
        "done([said, where]) }, 1500) })");
    EXPECT_TRUE(answer.rfind("ok [null,", 0) == 0) << answer;
  }
  // A sandboxed frame of the page's own making has an origin of its own and no bridge.
  EXPECT_EQ(page(R"js(new Promise(done => {
      const f = document.createElement('iframe');
      f.sandbox = 'allow-scripts';
      f.srcdoc = "<script>try { window.webkit.messageHandlers.velto.postMessage({cmd: 'report_js_error', args: {message: 'sandboxed', stack: null}}) } catch (e) {}</script>";
      document.body.appendChild(f);
      setTimeout(() => { f.remove(); done(true) }, 1500);
    }))js"),
            "ok true");
  EXPECT_EQ(log_count(probe), 0u) << logs(data_ / "logs");

  // The page itself reaches the bridge, so the probe would have seen a call.
  EXPECT_EQ(page("window.webkit.messageHandlers.velto.postMessage({cmd: 'report_js_error', args: {message: "
                 "'from the page', stack: null}}).then(() => true)"),
            "ok true");
  EXPECT_TRUE(pump_until([&] { return log_count(probe) == 1; }, 10s)) << logs(data_ / "logs");

  // The view stays on velto:// whatever the page script asks: the same document, never reloaded.
  EXPECT_EQ(page("(window.__stayed = 'here', true)"), "ok true");
  const auto loads = app_test::page_loads(data_);
  for (const std::string target :
       {"http://127.0.0.1:9/away", "file:///etc/hostname", "data:text/html,away", "velto-other://app/"}) {
    SCOPED_TRACE(target);
    std::string target_js;
    velto_json::Writer(target_js).string(target);
    EXPECT_EQ(page("(location.href = " + target_js + ", true)"), "ok true");
    EXPECT_EQ(page("new Promise(done => setTimeout(() => done([location.href, window.__stayed]), 1500))"),
              R"(ok ["velto://app/","here"])");
    EXPECT_EQ(page("window.open(" + target_js + ") === null"), "ok true");
  }
  EXPECT_EQ(app_test::page_loads(data_), loads) << logs(data_ / "logs");
  EXPECT_EQ(page("document.querySelectorAll('nav.nav button.nav-tab').length"), "ok 5");
}

TEST_F(VeltoView, TheChosenThemeSurvivesARestart) {
  start();
  if (HasFatalFailure()) return;
  EXPECT_EQ(page("document.documentElement.dataset.theme"), R"(ok "velto")");
  close_notice();
  EXPECT_TRUE(shows({0x12, 0x14, 0x17}, "velto-frame-velto.png"));
  // Chosen as the Appearance cards do: stored, then applied on the next load.
  const auto loads = app_test::page_loads(data_);
  EXPECT_EQ(
      page("(localStorage.setItem('velto.theme', 'catppuccin-latte'), setTimeout(() => location.reload(), "
           "0), true)"),
      "ok true");
  ASSERT_TRUE(pump_until([&] { return app_test::page_loads(data_) > loads; }, 60s));
  EXPECT_TRUE(shows({0xe6, 0xe9, 0xef}, "velto-frame-catppuccin-latte.png"));
  quit();

  start();
  if (HasFatalFailure()) return;
  EXPECT_EQ(page("[localStorage.getItem('velto.theme'), document.documentElement.dataset.theme, "
                 "getComputedStyle(document.documentElement).getPropertyValue('--bg').trim()]"),
            R"(ok ["catppuccin-latte","catppuccin-latte","#e6e9ef"])");
  EXPECT_TRUE(shows({0xe6, 0xe9, 0xef}, "velto-frame-after-restart.png"));
  // Local storage lives under the data folder.
  EXPECT_TRUE(fs::exists(data_ / "webview")) << sh("ls -a " + data_.string());
}

// The page's save dialog is the system's: it opens over the main window, and its choice (or a
// cancel) answers the page.
TEST_F(VeltoView, TheSaveDialogAnswersThePageWithTheChosenPathOrNull) {
  start();
  if (HasFatalFailure()) return;
  const auto ask = [&](const std::string& title) {
    return page(
        "(window.__saved = undefined, window.webkit.messageHandlers.velto.postMessage({cmd: "
        "'plugin:dialog|save', args: {options: {title: '" +
        title +
        "', defaultPath: 'velto-trades-2026-12-16.csv', filters: [{name: 'CSV', extensions: "
        "['csv']}]}}}).then(v => window.__saved = JSON.parse(v), e => window.__saved = 'error ' + e), true)");
  };
  const auto dialog = [&](const std::string& title) -> std::string {
    std::string found;
    pump_until(
        [&] {
          found = sh("xdotool search --onlyvisible --name '^" + title + "$' | head -1");
          return found != "failed" && !found.empty();
        },
        30s);
    while (!found.empty() && found.back() == '\n')
      found.pop_back();
    return found == "failed" ? std::string{} : found;
  };
  // The page's answer once the dialog has closed; "ok \"waiting\"" while it is still open.
  const auto answer = [&](std::chrono::milliseconds bound) {
    std::string a;
    pump_until(
        [&] {
          a = page("window.__saved === undefined ? 'waiting' : window.__saved");
          return a != R"(ok "waiting")";
        },
        bound);
    return a;
  };
  // Keys reach the chooser only once it has taken the focus and built its widgets, which a busy
  // machine delays past its mapping: the keys are sent again until the dialog answers. Each try
  // does the whole of the user's part, so a repeat changes nothing.
  const auto until_answered = [&](const std::string& keys) {
    std::string a;
    for (int attempt = 0; attempt < 10; ++attempt) {
      sh(keys);
      a = answer(3s);
      if (a != R"(ok "waiting")") break;
    }
    return a;
  };

  ASSERT_EQ(ask("Export trades"), "ok true");
  std::string id = dialog("Export trades");
  ASSERT_FALSE(id.empty()) << logs(data_ / "logs");
  EXPECT_EQ(until_answered("xdotool windowfocus --sync " + id + " key --clearmodifiers Escape"), "ok null");

  const fs::path chosen = tmp_.path() / "export.csv";
  ASSERT_EQ(ask("Export trades again"), "ok true");
  id = dialog("Export trades again");
  ASSERT_FALSE(id.empty()) << logs(data_ / "logs");
  // The name field has the focus; Ctrl+A replaces whatever an earlier try typed.
  std::string path_json;
  velto_json::Writer(path_json).string(chosen.string());
  EXPECT_EQ(until_answered("xdotool windowfocus --sync " + id +
                           " key --clearmodifiers ctrl+a && xdotool type --delay 20 '" + chosen.string() +
                           "' && xdotool key --clearmodifiers Return"),
            "ok " + path_json);
}

TEST_F(VeltoView, TheTimelineDrawsARecordedDayWithItsRangeAndPins) {
  // Two monitors on 2024-04-02 from 06:00 to 10:00 UTC, the second with a gap, as the recorder
  // indexes them; the segment files themselves are not read for drawing.
  const auto seed = [&](const std::string& source, std::vector<std::pair<std::string, std::string>> spans) {
    const fs::path dir = data_ / "sessions" / "s-day" / source;
    fs::create_directories(dir);
    std::string index;
    for (std::size_t seq = 0; seq < spans.size(); ++seq) {
      const fs::path segment = dir / fmt::format("seg_{:06}.mp4", seq);
      velto_testing::write_file(segment, "");
      index +=
          fmt::format(R"({{"seq":{},"path":"{}","start_ts":"2024-04-02T{}Z","end_ts":"2024-04-02T{}Z"}})",
                      seq, segment.string(), spans[seq].first, spans[seq].second) +
          "\n";
    }
    velto_testing::write_file(dir / "index.jsonl", index);
  };
  seed("monitor-1", {{"06:00:00", "10:00:00"}});
  seed("monitor-2", {{"06:00:00", "07:30:00"}, {"08:00:00", "10:00:00"}});
  start();
  if (HasFatalFailure()) return;
  close_notice();
  const std::string db = (data_ / "app.db").string();
  EXPECT_EQ(sh("sqlite3 -cmd '.timeout 5000' " + db +
               " \"INSERT INTO markers (id, ts, note, clipped, created_at) VALUES "
               "('m-1', '2024-04-02T07:00:00.000000000+00:00', 'open drive', 0, "
               "'2024-04-02T07:00:00.000000000+00:00'), "
               "('m-2', '2024-04-02T09:15:00.000000000+00:00', NULL, 1, "
               "'2024-04-02T09:15:00.000000000+00:00');\" && echo done"),
            "done\n");
  EXPECT_EQ(page("([...document.querySelectorAll('nav.nav button.nav-tab')].find(b => b.textContent === "
                 "'Timeline').click(), true)"),
            "ok true");
  EXPECT_TRUE(pump_until(
      [&] {
        return page(
                   "[document.querySelectorAll('[data-testid=tl-row]').length, "
                   "document.querySelectorAll('[data-testid=tl-pin]').length]") == "ok [2,2]";
      },
      20s))
      << logs(data_ / "logs");
  // The range typed in, as a user would: the overlay on both rows, across the second's gap; the
  // first holds all of it, so it is covered.
  const auto local = [&](const std::string& utc) {
    return page("(() => { const d = new Date('2024-04-02T" + utc +
                "Z'); return [d.getHours(), d.getMinutes(), d.getSeconds()].map(n => String(n).padStart(2, "
                "'0')).join(':') })()")
        .substr(4, 8);
  };
  const std::string type =
      "const type = (label, v) => { const input = [...document.querySelectorAll('.tl-field')].find(f => "
      "f.textContent.startsWith(label)).querySelector('input'); Object.getOwnPropertyDescriptor("
      "HTMLInputElement.prototype, 'value').set.call(input, v); input.dispatchEvent(new Event('input', "
      "{bubbles: true})); };";
  EXPECT_EQ(page("(() => { " + type + " type('Start', '" + local("07:00:00") + "'); type('End', '" +
                 local("08:30:00") + "'); return true })()"),
            "ok true");
  EXPECT_TRUE(pump_until(
      [&] {
        return page(
                   "[document.querySelector('.tl-coverage').textContent, "
                   "document.querySelector('.tl-duration')"
                   ".textContent, [...document.querySelectorAll('.tl-range')].map(e => e.style.width)]") ==
               R"(ok ["✓ covered · 2 sources","90m 0s",["6.25%","6.25%"]])";
      },
      10s))
      << page(
             "[document.querySelector('.tl-coverage').textContent, "
             "[...document.querySelectorAll('.tl-range')]"
             ".map(e => e.style.width)]");
  EXPECT_EQ(page("[...document.querySelectorAll('[data-testid=tl-pin] .tl-pin-flag')].map(e => e.title)"),
            "ok [\"" + local("07:00:00") + " — open drive\",\"" + local("09:15:00") + " (clipped)\"]");
  EXPECT_TRUE(shows({0x12, 0x14, 0x17}, "velto-view-timeline.png"));
}

}  // namespace
