// The Review in the program's own WebKitGTK view: three feeds on one clock, their drift as this
// engine plays them, and the paused pictures kept through a resize and a folded side panel.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <iostream>
#include <optional>
#include <regex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bus_support.hpp"
#include "velto_view.hpp"
#include "x_window.hpp"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app_test::logs;
using app_test::VeltoView;
using shell_test::pump_until;
using shell_test::sh;

using Page = std::function<std::string(const std::string&)>;

// Per feed tile, the share of its picture's middle that is not black on the screen: a paused
// feed that lost its frame shows black.
std::vector<double> lit_shares(const Page& page) {
  const unsigned long window = app_test::main_window_id();
  if (window == 0) return {};
  const auto boxes = page(
      "[innerWidth, innerHeight, devicePixelRatio, ...[...document.querySelectorAll('video.feed-video')]"
      ".flatMap(v => { const r = v.getBoundingClientRect(); return [r.x, r.y, r.width, r.height] })]");
  std::vector<double> n;
  const std::regex number(R"(-?\d+(\.\d+)?)");
  for (auto it = std::sregex_iterator(boxes.begin(), boxes.end(), number); it != std::sregex_iterator(); ++it)
    n.push_back(std::stod(it->str()));
  auto image = app_test::grab_window(window);
  if (!image || !image->complete() || n.size() < 3) return {};
  const double scale = n[2];
  // The page fills the window below anything the window draws itself.
  const double ox = std::max(0.0, image->width - n[0] * scale);
  const double oy = std::max(0.0, image->height - n[1] * scale);
  std::vector<double> shares;
  for (std::size_t at = 3; at + 3 < n.size(); at += 4) {
    const double x = n[at], y = n[at + 1], w = n[at + 2], h = n[at + 3];
    std::size_t all = 0, lit = 0;
    for (double py = y + h / 4; py < y + h * 3 / 4; py += 4)
      for (double px = x + w / 4; px < x + w * 3 / 4; px += 4) {
        const auto sx = static_cast<std::uint32_t>(ox + px * scale);
        const auto sy = static_cast<std::uint32_t>(oy + py * scale);
        if (sx >= image->width || sy >= image->height) continue;
        const auto* p = &image->rgba[(static_cast<std::size_t>(sy) * image->width + sx) * 4];
        ++all;
        lit += std::max({p[0], p[1], p[2]}) > 48;
      }
    shares.push_back(all == 0 ? 0.0 : static_cast<double>(lit) / static_cast<double>(all));
  }
  return shares;
}
bool feeds_lit(const Page& page) {
  const auto shares = lit_shares(page);
  return shares.size() == 3 && std::all_of(shares.begin(), shares.end(), [](double s) { return s >= 0.5; });
}
std::string lit_report(const Page& page) {
  std::string out = "lit shares of the feed tiles:";
  for (const double s : lit_shares(page))
    out += fmt::format(" {:.2f}", s);
  return out;
}

TEST_F(VeltoView, TheReviewPlaysThreeFeedsOnOneClockAndKeepsPausedPicturesThroughResizes) {
  const Page run = [&](const std::string& script) { return page(script); };
  // Three 20 s feeds whose footage starts 0, 2.0 and 3.5 s apart, each counting the frames of the
  // trade's clock, and a desktop sound track; the trade's entry lies at clip time 8, so that E
  // (3 s before IN) lands at 5.
  const fs::path dir = data_ / "clips" / "v1";
  fs::create_directories(dir);
  const std::array<std::tuple<const char*, double, const char*, const char*>, 3> feeds{{
      {"monitor-1", 0.0, "14:31:00.000", "14:31:20.000"},
      {"monitor-2", 2.0, "14:31:02.000", "14:31:22.000"},
      {"monitor-3", 3.5, "14:31:03.500", "14:31:23.500"},
  }};
  // Clips as the recorder and the clip cutter make them: the feeds with the desktop sound muxed
  // in, their frame counters on the trade's clock, and the sound on its own. monitor-3's clip is
  // as earlier versions wrote a clip with sound, its movie box after the media.
  std::string scenario = R"({"clips": [)";
  for (const auto& [source, footage, start, end] : feeds)
    scenario += fmt::format(
        R"({{"path": "{}", "seconds": 20, "width": 1280, "height": 720, "footage": {}, "sound": true{}}}, )",
        (dir / (std::string(source) + ".mp4")).string(), footage,
        std::string_view(source) == "monitor-3" ? R"(, "layout": "movie-last")" : "");
  scenario += fmt::format(R"({{"path": "{}", "seconds": 20, "sound_only": true}}]}})",
                          (dir / "desktop.m4a").string());
  velto_testing::write_file(tmp_.path() / "seed.json", scenario);
  // Encoding a minute of 720p takes the seed tool about a minute of CPU under the sanitizers.
  ASSERT_EQ(sh(fmt::format("'{}' '{}' >/dev/null 2>&1 && echo done", VELTO_SEED,
                           (tmp_.path() / "seed.json").string()),
               std::chrono::seconds(150)),
            "done\n");
  start();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(pump_until(
      [&] {
        return page(
                   "(() => { const b = [...document.querySelectorAll('button')].find(b => b.textContent === "
                   "'Got it'); b?.click(); return !!b })()") == "ok true";
      },
      10s));
  const auto instant = [](const char* time) { return fmt::format("'2025-03-10T{}000000+00:00'", time); };
  std::string rows = fmt::format(
      "INSERT INTO trades (id, kind, instrument, account, direction, entry_ts, exit_ts, size_peak, "
      "pnl_points, "
      "pnl_estimated, note, clip_status, watched_at) VALUES ('v1', 'trade', 'MNQ 03-25', 'ACC-1', 'long', "
      "{}, {}, "
      "1, 4.5, 0, NULL, 'ready', NULL);",
      instant("14:31:08.000"), instant("14:31:15.000"));
  for (const auto& [source, footage, start, end] : feeds)
    rows += fmt::format(
        "INSERT INTO clips (trade_id, source_id, path, start_ts, end_ts, label, kind, source_label, "
        "footage_start_ts) VALUES ('v1', '{0}', '{1}', {2}, {3}, 'MON-{4}', 'monitor', 'MON-{4}', {2});",
        source, (dir / (std::string(source) + ".mp4")).string(), instant(start), instant(end), source[8]);
  rows += fmt::format(
      "INSERT INTO clips (trade_id, source_id, path, start_ts, end_ts, label, kind, source_label, "
      "footage_start_ts) VALUES ('v1', 'audio-desktop', '{}', {}, {}, 'Desktop audio', 'audio', "
      "'Desktop audio', {});",
      (dir / "desktop.m4a").string(), instant("14:31:00.000"), instant("14:31:20.000"),
      instant("14:31:00.000"));
  EXPECT_EQ(
      sh("sqlite3 -cmd '.timeout 5000' " + (data_ / "app.db").string() + " \"" + rows + "\" && echo done"),
      "done\n");
  // The library's refresh brings the trade in.
  ASSERT_TRUE(pump_until(
      [&] {
        return page(
                   "(() => { const r = document.querySelector('tr.lib-row--open'); r?.click(); return !!r "
                   "})()") == "ok true";
      },
      30s))
      << logs(data_ / "logs");
  const std::string all_at_five =
      "(() => { const m = [...document.querySelectorAll('video, audio')]; const off = {'monitor-1': 0, "
      "'monitor-2': 2, 'monitor-3': 3.5, desktop: 0}; return m.length === 4 && m.every(e => { const k = "
      "decodeURIComponent(e.currentSrc).match(/(monitor-\\d|desktop)\\.(mp4|m4a)$/)?.[1]; return "
      "Math.abs(e.currentTime - (5 - off[k])) < 0.05 && !e.seeking && e.readyState >= 2 }) })()";
  const auto to_five = [&] {
    return pump_until(
        [&] {
          page("window.dispatchEvent(new KeyboardEvent('keydown', {key: 'e'})), true");
          return page(all_at_five) == "ok true";
        },
        30s);
  };
  const auto media_state = [&] {
    return page(
        "[...document.querySelectorAll('video, audio')].map(e => [e.currentSrc.split('/').pop(), "
        "e.currentTime, "
        "e.readyState, e.seeking, e.error?.code ?? null])");
  };
  ASSERT_TRUE(to_five()) << media_state();

  // 10 s at 1x from clip time 5: every feed plays on; the drift between their presented frames
  // is reported, not bounded here (this view decodes in software beside whatever else runs).
  const auto figures = page(R"((async () => {
    const off = {'monitor-1': 0, 'monitor-2': 2, 'monitor-3': 3.5};
    const feeds = [...document.querySelectorAll('video')].map(v => ({v, off: off[decodeURIComponent(v.currentSrc).match(/monitor-\d/)[0]], media: null}));
    const rvfc = feeds.every(f => typeof f.v.requestVideoFrameCallback === 'function');
    for (const f of feeds) if (rvfc) { const on = (_, meta) => { f.media = meta.mediaTime; f.v.requestVideoFrameCallback(on); }; f.v.requestVideoFrameCallback(on); }
    let seeks = 0;
    for (const f of feeds) f.v.addEventListener('seeking', () => { seeks += 1; });
    // What each element went through, for the report when one stands still.
    const t0 = performance.now();
    const log = [];
    for (const e of document.querySelectorAll('video, audio')) {
      const key = decodeURIComponent(e.currentSrc).match(/(monitor-\d|desktop)/)[1];
      for (const type of ['play', 'playing', 'pause', 'seeking', 'seeked', 'waiting', 'canplay', 'stalled', 'error'])
        e.addEventListener(type, () => log.push(`${Math.round(performance.now() - t0)} ${key} ${type} t=${e.currentTime.toFixed(2)} rs=${e.readyState}${e.paused ? ' paused' : ''}`));
    }
    const from = feeds.map(f => f.v.currentTime);
    document.querySelector('button[aria-label="Play"]').click();
    const drifts = [];
    const byTime = [];
    await new Promise(done => { const id = setInterval(() => {
      const at = feeds.map(f => f.off + (f.media ?? f.v.currentTime));
      drifts.push(Math.max(...at) - Math.min(...at));
      const ct = feeds.map(f => f.off + f.v.currentTime);
      byTime.push(Math.max(...ct) - Math.min(...ct));
      if (drifts.length === 100) { clearInterval(id); done(); }
    }, 100); });
    document.querySelector('button[aria-label="Pause"]').click();
    drifts.sort((a, b) => a - b);
    byTime.sort((a, b) => a - b);
    const ms = x => Math.round(x * 1000);
    const moved = feeds.map((f, i) => f.v.currentTime - from[i]);
    const ran = Math.min(...moved);
    return {rvfc, ran: Math.floor(ran), n: drifts.length,
            ...(ran < 3 ? {moved: feeds.map((f, i) => `${decodeURIComponent(f.v.currentSrc).match(/monitor-\d/)[0]} ${moved[i].toFixed(2)}`), log} : {}), p50: ms(drifts[50]), p95: ms(drifts[95]), max: ms(drifts[99]),
            over: drifts.filter(d => d > 0.15 + 1 / 30).length, seeks,
            currentTime: {p50: ms(byTime[50]), p95: ms(byTime[95]), max: ms(byTime[99])}};
  })())");
  std::cout << "WebKitGTK drift, 10 s at 1x: " << figures << "\n";
  RecordProperty("webkitgtk_drift_1x", figures);
  std::smatch ran;
  ASSERT_TRUE(std::regex_search(figures, ran, std::regex(R"re("ran":(-?\d+))re"))) << figures;
  EXPECT_GE(std::stoi(ran[1]), 3) << "every feed moves on while playing: " << figures;

  // The pictures: the three feeds on one frame number, the narrowest window, the side collapsed;
  // after each change of size the paused feeds still show their frame.
  ASSERT_TRUE(to_five()) << media_state();
  EXPECT_TRUE(pump_until([&] { return feeds_lit(run); }, 5s)) << lit_report(run) << "; " << media_state();
  EXPECT_TRUE(shows({0x12, 0x14, 0x17}, "velto-view-review.png"));
  const auto id = std::to_string(app_test::main_window_id());
  const auto before = app_test::main_window_geometry();
  ASSERT_TRUE(before.has_value());
  // Asked for 1100 px, the window stops at its smallest width, 1200 px.
  sh("xdotool windowsize " + id + " 1100 900");
  // Until the page has the window's new width: before that the screen still shows the old layout.
  EXPECT_TRUE(pump_until(
      [&] {
        const auto size = app_test::main_window_geometry();
        return size && size->width <= 1200 &&
               page("window.innerWidth * devicePixelRatio") == fmt::format("ok {}", size->width);
      },
      10s))
      << page("window.innerWidth");
  EXPECT_TRUE(pump_until([&] { return feeds_lit(run); }, 5s))
      << "after the resize: " << lit_report(run) << "; " << media_state();
  EXPECT_TRUE(shows({0x12, 0x14, 0x17}, "velto-view-review-narrow.png"));
  sh(fmt::format("xdotool windowsize {} {} {}", id, before->width, before->height));
  EXPECT_TRUE(pump_until([&] { return page("window.innerWidth > 1200") == "ok true"; }, 10s))
      << page("window.innerWidth");
  EXPECT_EQ(page("(document.querySelector('button[aria-label=\"Hide trade notes\"]').click(), true)"),
            "ok true");
  EXPECT_TRUE(pump_until(
      [&] {
        return page("document.querySelector('aside.review-side').getBoundingClientRect().width <= 40") ==
               "ok true";
      },
      5s))
      << page("document.querySelector('aside.review-side').getBoundingClientRect().width");
  EXPECT_TRUE(pump_until([&] { return feeds_lit(run); }, 5s))
      << "with the side collapsed: " << lit_report(run) << "; " << media_state();
  EXPECT_TRUE(shows({0x12, 0x14, 0x17}, "velto-view-review-collapsed.png"));
}

}  // namespace
