#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "gui_support.hpp"
#include "shell/app/main_thread.hpp"
#include "shell/icon/png.hpp"
#include "shell/page_host/page_host.hpp"
#include "shell/window/webview_window.hpp"
#include "velto_json/writer.hpp"
#include "velto_testing/temp_dir.hpp"

namespace shell::page {
const AssetTable& test_page_assets();
const AssetTable& placeholder_assets();
}  // namespace shell::page

namespace {
using namespace std::chrono_literals;
using shell_test::evaluate;
using shell_test::pump_until;
using shell_test::wait_for_value;

// What the core would answer: two commands the placeholder calls, one that fails, one that
// echoes what reached it, and the unknown rest.
struct FakeCore {
  std::mutex mutex;
  std::vector<shell::bridge::Invocation> seen;
  std::vector<std::string> threads;
  std::atomic<int> answered{0};

  bool handle(shell::bridge::Invocation& call) {
    {
      std::lock_guard lock(mutex);
      threads.push_back(shell::app::on_main_thread() ? "main" : "other");
    }
    if (call.command == "recording_active") {
      call.reply.resolve("false");
    } else if (call.command == "get_build_info") {
      call.reply.resolve(R"({"version":"0.0.61","commit":"abc123def456"})");
    } else if (call.command == "fails") {
      call.reply.reject("invalid args `id` for command `fails`: command fails missing required key id");
    } else if (call.command == "large") {
      // {"mb":N,"wide":0|1,"delay":ms}: a JSON string of N MB, after a wait.
      const auto* json = std::get_if<shell::bridge::JsonPayload>(&call.payload);
      if (json == nullptr) {
        call.reply.reject("bad args");
        return true;
      }
      auto field = [&](const char* key) {
        const auto at = json->text.find(std::string("\"") + key + "\":");
        return at == std::string::npos ? 0 : std::atoi(json->text.c_str() + at + std::strlen(key) + 3);
      };
      const int mb = field("mb"), wide = field("wide"), delay = field("delay");
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      const std::size_t bytes = static_cast<std::size_t>(mb) << 20;
      std::string out = "\"";
      out.reserve(bytes + 2);
      const std::string unit = wide != 0 ? "\u2014" : "x";
      while (out.size() + unit.size() <= bytes + 1)
        out += unit;
      out += '"';
      call.reply.resolve(std::move(out));
      answered.fetch_add(1);
    } else if (call.command == "echo") {
      std::string out;
      velto_json::Writer w(out);
      w.begin_object().key("label").string(call.window_label).key("origin").string(call.origin);
      if (const auto* json = std::get_if<shell::bridge::JsonPayload>(&call.payload)) {
        w.key("json").string(json->text);
      } else {
        w.key("bytes").integer(
            static_cast<std::int64_t>(std::get<shell::bridge::BytesPayload>(call.payload).bytes.size()));
      }
      w.end_object();
      call.reply.resolve(out);
    } else {
      return false;
    }
    return true;
  }
};

struct Opened {
  std::shared_ptr<shell::window::WebViewWindow> window;
  std::shared_ptr<FakeCore> core = std::make_shared<FakeCore>();
};

Opened open_placeholder() {
  shell_test::gtk_loop();
  Opened o;
  shell::window::WindowConfig wc;
  wc.width = 1280;
  wc.height = 800;
  shell::webview::WebViewConfig vc;
  vc.assets = &shell::page::placeholder_assets();
  vc.command_bridge = true;
  vc.command_handler = [core = o.core](shell::bridge::Invocation& call) { return core->handle(call); };
  auto w = shell::window::open_webview_window(wc, std::move(vc));
  if (!w) throw std::runtime_error(w.error().chain());
  o.window = *w;
  if (!shell_test::wait_loaded(o.window->webview())) throw std::runtime_error("the placeholder did not load");
  return o;
}

// Posts a command from the page and returns "ok:<reply>" or "err:<type>:<message>".
std::string call_script(const std::string& cmd, const std::string& args) {
  return "(async () => { try { const r = await window.webkit.messageHandlers.velto.postMessage({cmd: '" +
         cmd + "', args: " + args +
         "}); return 'ok:' + r; } catch (e) { return 'err:' + (typeof e) + ':' + (e instanceof Error ? "
         "e.message : "
         "String(e)); } })()";
}

TEST(WebView, PlaceholderPageTalksToTheCoreThroughTheBridge) {
  SHELL_REQUIRE_SERVICES();
  auto o = open_placeholder();
  auto& view = o.window->webview();
  ASSERT_TRUE(wait_for_value(view, "document.title", "\"Velto\""));
  ASSERT_TRUE(wait_for_value(view, "document.getElementById('recording').textContent", "\"Not recording\""));
  ASSERT_TRUE(
      wait_for_value(view, "JSON.parse(document.getElementById('reply').textContent).version", "\"0.0.61\""));
  // The calls ran off the GTK main thread.
  {
    std::lock_guard lock(o.core->mutex);
    ASSERT_FALSE(o.core->threads.empty());
    for (const auto& t : o.core->threads)
      EXPECT_EQ(t, "other");
  }
  // An event reaches the page's listener with its payload as text.
  ASSERT_TRUE(view.emit("recording://warning", R"({"kind":"disk-low","detail":"150 MB free — \"low\""})"));
  EXPECT_TRUE(wait_for_value(
      view, "document.getElementById('event').textContent",
      R"("recording://warning {\"kind\":\"disk-low\",\"detail\":\"150 MB free — \\\"low\\\"\"}")"));
  // A name outside the event-name rule is refused.
  auto bad = view.emit("recording warning", "null");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");

  // Look at it: the window as the screen shows it, and the page as WebKit renders it.
  std::optional<velto_base::Result<shell::icon::Image>> snap;
  view.snapshot([&](auto r) { snap = std::move(r); });
  ASSERT_TRUE(pump_until([&] { return snap.has_value(); }));
  ASSERT_TRUE(*snap) << snap->error().message();
  const auto shots = shell_test::shot_dir();
  ASSERT_TRUE(shell::icon::write_png(**snap, shots / "placeholder-snapshot.png"));
  // The window draws on its next frames: take the screenshot once the page shows in it.
  velto_base::Result<shell::icon::Image> screen = velto_base::fail("no screenshot");
  for (int attempt = 0; attempt < 40; ++attempt) {
    shell_test::pump_for(250ms);
    screen = o.window->screenshot();
    if (screen && screen->rgba[0] == 0x12) break;
  }
  ASSERT_TRUE(screen) << screen.error().message();
  ASSERT_TRUE(shell::icon::write_png(*screen, shots / "placeholder-window.png"));
  EXPECT_EQ(screen->width, 1280u);
  EXPECT_EQ(screen->height, 800u);
  // The page background (#121417) fills the top-left corner of the real window.
  EXPECT_EQ(screen->rgba[0], 0x12);
  EXPECT_EQ(screen->rgba[1], 0x14);
  EXPECT_EQ(screen->rgba[2], 0x17);
}

TEST(WebView, RepliesRejectionsAndPayloads) {
  SHELL_REQUIRE_SERVICES();
  auto o = open_placeholder();
  auto& view = o.window->webview();
  ASSERT_TRUE(wait_for_value(view, "document.readyState", "\"complete\""));
  const struct {
    std::string cmd, args, expected;
  } cases[] = {
      // The answer is the JSON text, unparsed.
      {"recording_active", "{}", "\"ok:false\""},
      // A failure rejects with the core's text unchanged.
      {"fails", "{}",
       "\"err:string:invalid args `id` for command `fails`: command fails missing required key id\""},
      {"no_such_command", "{}", "\"err:string:Command no_such_command not found\""},
      {"echo", "undefined", R"("ok:{\"label\":\"main\",\"origin\":\"velto://app\",\"json\":\"{}\"}")"},
      {"echo", "null", R"("ok:{\"label\":\"main\",\"origin\":\"velto://app\",\"json\":\"null\"}")"},
      // Bytes from the page reach the core as bytes, a typed array or its buffer alike.
      {"echo", "new Uint8Array([1, 2, 3])",
       R"("ok:{\"label\":\"main\",\"origin\":\"velto://app\",\"bytes\":3}")"},
      {"echo", "new Uint8Array([1, 2, 3, 4]).buffer",
       R"("ok:{\"label\":\"main\",\"origin\":\"velto://app\",\"bytes\":4}")"},
      {"echo", "new Uint8Array(0)", R"("ok:{\"label\":\"main\",\"origin\":\"velto://app\",\"bytes\":0}")"},
  };
  for (const auto& c : cases) {
    auto r = evaluate(view, call_script(c.cmd, c.args));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.expected) << c.cmd << " " << c.args;
  }
  // The arguments reach the core as the JSON of the value the page passed (members in any order).
  auto args =
      evaluate(view,
               "(async () => { const o = JSON.parse(JSON.parse(await window.webkit.messageHandlers.velto."
               "postMessage({cmd: 'echo', args: {tradeId: 'a', n: 1.5, list: [null, true], s: "
               "'é\\u2028\\\"'}})).json); "
               "return Object.keys(o).sort().map(k => [k, o[k]]); })()");
  ASSERT_TRUE(args) << args.error().message();
  EXPECT_EQ(*args, "[[\"list\",[null,true]],[\"n\",1.5],[\"s\",\"é\u2028\\\"\"],[\"tradeId\",\"a\"]]");
  // Malformed calls never reach the core.
  auto r = evaluate(
      view,
      "(async () => { try { await window.webkit.messageHandlers.velto.postMessage('x'); return 'ok'; } "
      "catch (e) { return String(e); } })()");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "\"a command call must be an object {cmd, args}\"");
  auto no_name =
      evaluate(view,
               "(async () => { try { await window.webkit.messageHandlers.velto.postMessage({args: {}}); "
               "return 'ok'; } catch (e) { return e; } })()");
  ASSERT_TRUE(no_name);
  EXPECT_EQ(*no_name, "\"a command call must name its command in cmd\"");
  // Calls answer in the order the page made them, one after another.
  auto order =
      evaluate(view,
               "(async () => { const h = window.webkit.messageHandlers.velto; const out = []; "
               "await Promise.all([1,2,3,4,5].map(i => h.postMessage({cmd:'echo', args:{i}}).then(t => "
               "out.push(JSON.parse(JSON.parse(t).json).i)))); return out; })()");
  ASSERT_TRUE(order);
  EXPECT_EQ(*order, "[1,2,3,4,5]");
}

// Answers as large as a long trade list, answers that come after WebKit's idle seconds, and an
// answer whose page reloaded or whose view went meanwhile: the page gets each whole, and nothing
// breaks.
TEST(WebView, LargeLateAndOrphanedAnswers) {
  SHELL_REQUIRE_SERVICES();
  auto o = open_placeholder();
  auto& view = o.window->webview();
  ASSERT_TRUE(wait_for_value(view, "document.readyState", "\"complete\""));
  auto start = [&](int mb, bool wide, int delay_ms) {
    return evaluate(view,
                    "(window.__big = undefined, window.webkit.messageHandlers.velto.postMessage({cmd: "
                    "'large', args: {mb: " +
                        std::to_string(mb) + ", wide: " + (wide ? "1" : "0") +
                        ", delay: " + std::to_string(delay_ms) +
                        "}}).then(r => window.__big = 'ok:' + r.length + ':' + r.slice(-2), e => "
                        "window.__big = 'err:' + String(e)), 1)");
  };
  const struct {
    int mb;
    bool wide;  // "—" throughout, which JSC keeps as 16-bit text
    int delay_ms;
    std::string expected;
  } cases[] = {
      {64, false, 0, R"("ok:67108866:x\"")"},
      {48, true, 0, R"("ok:16777218:—\"")"},
      // WebKit lets its JS context for messages go after 10 idle seconds.
      {1, true, 11000, R"("ok:349527:—\"")"},
  };
  for (const auto& c : cases) {
    const int before = o.core->answered.load();
    ASSERT_TRUE(start(c.mb, c.wide, c.delay_ms)) << c.mb;
    // Only the loop turns meanwhile: a script run would use WebKit's JS context.
    ASSERT_TRUE(pump_until([&] { return o.core->answered.load() > before; },
                           std::chrono::milliseconds(c.delay_ms) + 20s));
    ASSERT_TRUE(wait_for_value(view, "window.__big !== undefined", "true", 60s)) << c.mb;
    EXPECT_EQ(shell_test::value_of(view, "window.__big"), c.expected) << c.mb << " MB";
  }
  // The page reloads while an answer is on its way; the new page's calls are answered.
  ASSERT_TRUE(start(16, true, 1500));
  ASSERT_TRUE(view.load_path("/"));
  ASSERT_TRUE(shell_test::wait_loaded(view));
  ASSERT_TRUE(pump_until([&] { return o.core->answered.load() == 4; }, 20s));
  shell_test::pump_for(1s);
  EXPECT_EQ(shell_test::value_of(view, call_script("recording_active", "{}")), "\"ok:false\"");
  // The view goes while an answer is on its way.
  ASSERT_TRUE(start(16, true, 1500));
  shell_test::pump_for(200ms);
  o.window.reset();
  ASSERT_TRUE(pump_until([&] { return o.core->answered.load() == 5; }, 20s));
  shell_test::pump_for(1s);
}

TEST(WebView, PolicyBlocksPlantedScriptsAndForeignNavigation) {
  SHELL_REQUIRE_SERVICES();
  shell_test::gtk_loop();
  shell::window::WindowConfig wc;
  wc.width = 800;
  wc.height = 600;
  shell::webview::WebViewConfig vc;
  vc.assets = &shell::page::test_page_assets();
  std::vector<std::string> opened;
  vc.open_external = [&](const std::string& url) { opened.push_back(url); };
  auto w = shell::window::open_webview_window(wc, std::move(vc));
  ASSERT_TRUE(w) << w.error().message();
  auto& view = (*w)->webview();
  ASSERT_TRUE(shell_test::wait_loaded(view));
  // The page's own script ran; what it planted inline did not.
  ASSERT_TRUE(wait_for_value(view, "window.__fixtureDone === true", "true"));
  EXPECT_TRUE(wait_for_value(view, "document.getElementById('status').textContent", "\"ran\""));
  EXPECT_EQ(shell_test::value_of(view, "window.__planted"), "\"none\"");
  // No view has the bridge unless it was asked for.
  EXPECT_EQ(shell_test::value_of(
                view, "typeof window.webkit === 'undefined' || !window.webkit.messageHandlers.velto"),
            "true");
  // A page's inline code whose hashes the build recorded runs.
  ASSERT_TRUE(view.load_path("/identify?n=3"));
  ASSERT_TRUE(shell_test::wait_loaded(view));
  EXPECT_TRUE(wait_for_value(view, "document.getElementById('n').textContent", "\"inline ran\""));
  EXPECT_EQ(shell_test::value_of(view, "getComputedStyle(document.body).backgroundColor"),
            "\"rgb(1, 2, 3)\"");
  // A navigation to another origin is refused and the page stays; a followed link would open
  // outside instead.
  ASSERT_TRUE(evaluate(view, "(window.location.href = 'https://example.com/', 1)"));
  shell_test::pump_for(500ms);
  auto uri = view.uri();
  ASSERT_TRUE(uri);
  EXPECT_EQ(*uri, "velto://app/identify?n=3");
  EXPECT_TRUE(opened.empty());
  // Unknown paths answer the main page.
  ASSERT_TRUE(view.load_path("/no/such/page"));
  ASSERT_TRUE(shell_test::wait_loaded(view));
  EXPECT_TRUE(wait_for_value(view, "document.title", "\"Fixture\""));
}

// The web content processes among this process's descendants (they may sit under a sandbox).
std::vector<pid_t> web_processes() {
  std::multimap<pid_t, pid_t> children;
  std::map<pid_t, std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
    const pid_t pid = std::atoi(name.c_str());
    names[pid] = stat.substr(open + 1, close - open - 1);
    children.emplace(std::atoi(stat.c_str() + close + 4), pid);  // ") S ppid"
  }
  std::vector<pid_t> found, todo{getpid()};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    for (auto [it, end] = children.equal_range(p); it != end; ++it) {
      if (names[it->second].starts_with("WebKitWebProces")) found.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return found;
}

TEST(WebView, APageWhoseProcessEndsIsLoadedAgainAFewTimesAMinute) {
  SHELL_REQUIRE_SERVICES();
  auto o = open_placeholder();
  auto& view = o.window->webview();
  ASSERT_TRUE(wait_for_value(view, "document.getElementById('recording').textContent", "\"Not recording\""));
  int loads = 0;
  view.set_load_handler([&](const std::string&) { ++loads; });
  for (int round = 1; round <= 4; ++round) {
    ASSERT_TRUE(evaluate(view, "(window.__before = 1, 1)")) << round;
    const auto pids = web_processes();
    ASSERT_FALSE(pids.empty()) << round;
    for (pid_t pid : pids)
      kill(pid, SIGKILL);
    if (round <= 3) {
      // A fresh page, which asked the core for its state again.
      ASSERT_TRUE(pump_until([&] { return loads == round; }, 20s)) << round;
      EXPECT_TRUE(wait_for_value(view, "typeof window.__before", "\"undefined\"")) << round;
      EXPECT_TRUE(
          wait_for_value(view, "document.getElementById('recording').textContent", "\"Not recording\""))
          << round;
    } else {
      // The fourth end within the minute: the page is left down.
      shell_test::pump_for(3s);
      EXPECT_EQ(loads, 3);
    }
  }
  view.set_load_handler(nullptr);
}

struct RecordingOpener final : shell::opener::Opener {
  std::mutex mutex;
  std::vector<std::string> opened;
  velto_base::Status open_url(std::string_view url) override {
    std::lock_guard lock(mutex);
    opened.emplace_back(url);
    return {};
  }
  velto_base::Status reveal(const std::filesystem::path&) override { return velto_base::fail("not here"); }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return opened;
  }
};

// Links the user follows out of the main page go to the opener through the opener's scope, the
// one the page's own open_url meets; a script's own navigation goes nowhere.
TEST(WebView, FollowedLinksOpenOutsideOnlyInsideTheOpenerScope) {
  SHELL_REQUIRE_SERVICES();
  shell_test::gtk_loop();
  velto_testing::TempDir tmp;
  auto opener = std::make_shared<RecordingOpener>();
  shell::page_host::PageHostConfig hc;
  hc.data_dir = tmp.path();
  hc.assets = &shell::page::test_page_assets();
  hc.services = std::make_shared<shell::shell_commands::ServiceSet>(
      shell::shell_commands::Services{nullptr, opener, nullptr});
  auto host = shell::page_host::PageHost::start(std::move(hc));
  ASSERT_TRUE(host) << host.error().message();
  shell::window::WindowConfig wc;
  wc.width = 800;
  wc.height = 600;
  auto w = shell::window::open_webview_window(wc, (*host)->webview_config());
  ASSERT_TRUE(w) << w.error().message();
  auto& view = (*w)->webview();
  ASSERT_TRUE(shell_test::wait_loaded(view));
  const auto page = view.uri();
  ASSERT_TRUE(page);

  const struct {
    const char* how;  // "click", "blank" (target=_blank), "open" (window.open), "script"
    const char* url;
    bool opens;
  } cases[] = {
      {"click", "https://example.com/guide?x=1#part", true},
      {"blank", "https://example.com/blank", true},
      {"open", "https://example.com/popup", true},
      {"click", "mailto:help@velto.app", true},
      {"click", "file:///etc/passwd", false},
      {"blank", "file:///etc/passwd", false},
      {"open", "file:///etc/passwd", false},
      {"click", "velto-helper://run?cmd=sh", false},
      {"blank", "ftp://example.com/x", false},
      {"click", "javascript:window.__ran=1", false},
      {"script", "https://example.com/scripted", false},
  };
  std::vector<std::string> want;
  for (const auto& c : cases) {
    const std::string how = c.how;
    std::string url;
    velto_json::Writer(url).string(c.url);
    std::string script;
    if (how == "script") {
      script = "(window.location.href = " + url + ", 1)";
    } else if (how == "open") {
      // From a click, as a page's button does.
      script = "(() => { const b = document.createElement('button'); b.onclick = () => window.open(" + url +
               "); document.body.appendChild(b); b.click(); b.remove(); return 1; })()";
    } else {
      script = "(() => { const a = document.createElement('a'); a.href = " + url + ";" +
               (how == "blank" ? " a.target = '_blank';" : "") +
               " document.body.appendChild(a); a.click(); a.remove(); return 1; })()";
    }
    ASSERT_TRUE(evaluate(view, script)) << c.how << " " << c.url;
    if (c.opens) {
      want.emplace_back(c.url);
      EXPECT_TRUE(pump_until([&] { return opener->seen().size() == want.size(); }, 5s))
          << c.how << " " << c.url;
    } else {
      shell_test::pump_for(300ms);
    }
    EXPECT_EQ(opener->seen(), want) << c.how << " " << c.url;
    EXPECT_EQ(view.uri().value_or(""), *page) << c.how << " " << c.url;
  }
}

}  // namespace
