// Recording on the private Wayland desktop of `scripts/with-test-services --wayland`: the real core,
// through the recording harness, over the ScreenCast portal and PipeWire, with the test Wayland
// client moving its picture on both outputs.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qz_core/footage/index.hpp"
#include "qz_core/footage/scan.hpp"
#include "qz_core/orchestrator/orchestrator.hpp"
#include "qz_core/store/store.hpp"
#include "qz_core/trade.hpp"
#include "recording_harness_driver.hpp"
#include "velto_base/uuid.hpp"
#include "velto_json/value.hpp"
#include "velto_testing/media_check.hpp"
#include "velto_testing/temp_dir.hpp"
#include "velto_testing/wayland_desktop.hpp"
#include "velto_time/time.hpp"
#include "watchdog/watchdog.hpp"

namespace {

namespace fs = std::filesystem;
namespace mc = velto_testing::media_check;
using namespace std::chrono_literals;
using app_test::answered_ids;
using app_test::Harness;
using app_test::ids;
using qz_core::footage::Segment;
using velto_json::Value;
using velto_testing::kWaylandOutputs;

// The test client's colour on each output.
constexpr std::uint32_t kColour[] = {0x2060a0, 0xa06020};

// Instrumented builds grab and encode too slowly on a loaded machine to hold the frame rate; they
// check the rest as strictly.
#if defined(__SANITIZE_ADDRESS__)
constexpr double kMinUniqueFps = 7.0;
#else
constexpr double kMinUniqueFps = 28.0;
#endif

double seconds(velto_time::Instant a, velto_time::Instant b) {
  return std::chrono::duration<double>(velto_time::difference(a, b)).count();
}

fs::path session_dir(Harness& h) {
  const auto status = *h.command("status").find("answer");
  return fs::path(status.find("sessions_dir")->as_string()) / status.find("session_id")->as_string();
}

std::vector<Segment> index_of(const fs::path& session, const std::string& source) {
  auto segments = qz_core::footage::read_index(session / source / "index.jsonl");
  return segments ? *segments : std::vector<Segment>{};
}

// The frame counter of every frame of a segment, read from the 16 squares the client draws.
std::vector<std::uint32_t> counters(const fs::path& segment) {
  auto r = mc::run("ffmpeg -nostdin -v error -i " + mc::quoted(segment) +
                   " -vf 'crop=256:16:0:0,scale=16:1:flags=area,format=gray' -f rawvideo - 2>/dev/null");
  std::vector<std::uint32_t> out;
  for (std::size_t at = 0; at + 16 <= r.output.size(); at += 16) {
    std::uint32_t v = 0;
    for (int bit = 0; bit < 16; ++bit)
      if (static_cast<unsigned char>(r.output[at + bit]) > 128) v |= 1u << bit;
    out.push_back(v);
  }
  return out;
}

bool near(const std::uint8_t* px, std::uint32_t rgb, int slack = 24) {
  const int want[] = {static_cast<int>(rgb >> 16) & 0xff, static_cast<int>(rgb >> 8) & 0xff,
                      static_cast<int>(rgb) & 0xff};
  for (int c = 0; c < 3; ++c)
    if (std::abs(px[c] - want[c]) > slack) return false;
  return true;
}

// The client's picture in a decoded frame: its colour in the lower half, and in the upper half a
// white bar 64 pixels wide (less where the right edge cuts it).
::testing::AssertionResult shows_the_picture(const std::vector<std::uint8_t>& rgb, int w, int h,
                                             std::uint32_t colour) {
  if (rgb.size() != static_cast<std::size_t>(w) * h * 3)
    return ::testing::AssertionFailure() << "decoded " << rgb.size() << " bytes";
  const std::uint8_t* lower = &rgb[(static_cast<std::size_t>(h) * 3 / 4 * w + w / 2) * 3];
  if (!near(lower, colour))
    return ::testing::AssertionFailure()
           << "lower half shows " << int(lower[0]) << "," << int(lower[1]) << "," << int(lower[2]);
  int white = 0, coloured = 0;
  const std::size_t row = static_cast<std::size_t>(h) / 4 * w;
  for (int x = 0; x < w; ++x) {
    const std::uint8_t* px = &rgb[(row + x) * 3];
    if (near(px, 0xffffff, 40)) {
      ++white;
    } else if (near(px, colour)) {
      ++coloured;
    }
  }
  if (white < 12 || white > 80 || white + coloured < w - 16)
    return ::testing::AssertionFailure()
           << "upper row: " << white << " white, " << coloured << " coloured of " << w;
  return ::testing::AssertionSuccess();
}

// Both outputs covered by the client; the chooser shares them in the order the monitors start.
struct Desk {
  velto_testing::TempDir data;
  velto_testing::WaylandTestClient left{VELTO_WAYLAND_TEST_CLIENT, kWaylandOutputs[0].name, kColour[0]};
  velto_testing::WaylandTestClient right{VELTO_WAYLAND_TEST_CLIENT, kWaylandOutputs[1].name, kColour[1]};
};

qz_core::Trade trade(velto_time::Instant entry, velto_time::Instant exit) {
  qz_core::Trade t;
  t.id = velto_base::uuid_v4();
  t.instrument = "NQ 06-26";
  t.account = "ACCT-1";
  t.direction = qz_core::Direction::Long;
  t.entry_ts = entry;
  t.exit_ts = exit;
  t.size_peak = 1;
  t.entry_avg_price = 100.0;
  t.pnl_points = 2.5;
  return t;
}

TEST(WaylandRecording, TwoMonitorsForAMinuteThenAgainWithTheStoredGrants) {
  VELTO_REQUIRE_WAYLAND_DESKTOP();
  Desk desk;
  velto_testing::set_chooser_answers({kWaylandOutputs[0].name, kWaylandOutputs[1].name});
  const auto asked_before = velto_testing::chooser_calls().size();

  fs::path session;
  velto_time::Instant started;
  {
    Harness h(desk.data.path());
    ASSERT_EQ(h.error_of(h.command("watch")), "");
    const auto answer = h.command("start", ids({"monitor-1", "monitor-2"}));
    ASSERT_EQ(answered_ids(answer), (std::vector<std::string>{"monitor-1", "monitor-2"}))
        << velto_json::to_string(answer);
    started = velto_time::Instant::now();
    session = session_dir(h);
    std::this_thread::sleep_for(60s);
    ASSERT_EQ(h.error_of(h.command("stop_all")), "");
    h.close();
  }
  EXPECT_EQ(velto_testing::chooser_calls().size(), asked_before + 2);
  EXPECT_TRUE(fs::exists(desk.data.path() / "screencast-grants.json"));

  std::vector<qz_core::footage::SessionSource> sources;
  for (int m = 0; m < 2; ++m) {
    const std::string source = "monitor-" + std::to_string(m + 1);
    SCOPED_TRACE(source);
    sources.push_back({source, session / source / "index.jsonl"});
    const auto index = index_of(session, source);
    ASSERT_GE(index.size(), 14u);
    std::size_t frames = 0;
    std::set<std::uint32_t> unique;
    double span = 0;
    for (std::size_t k = 0; k < index.size(); ++k) {
      SCOPED_TRACE(k);
      if (k > 0) {
        EXPECT_EQ(index[k].start_ts, index[k - 1].end_ts);
      }
      const auto probe = mc::probe_video(index[k].path);
      ASSERT_EQ(probe.at("width"), std::to_string(kWaylandOutputs[m].width));
      ASSERT_EQ(probe.at("height"), std::to_string(kWaylandOutputs[m].height));
      EXPECT_TRUE(shows_the_picture(mc::decode_rgb(index[k].path), static_cast<int>(kWaylandOutputs[m].width),
                                    static_cast<int>(kWaylandOutputs[m].height), kColour[m]));
      const auto seen = counters(index[k].path);
      frames += seen.size();
      unique.insert(seen.begin(), seen.end());
      span += seconds(index[k].start_ts, index[k].end_ts);
    }
    const double unique_fps = static_cast<double>(unique.size()) / span;
    std::printf("%s: %zu segments over %.1f s, %zu frames, %.1f unique frames per second\n", source.c_str(),
                index.size(), span, frames, unique_fps);
    EXPECT_GE(unique_fps, kMinUniqueFps);
    EXPECT_GE(span, 58.0);
  }

  // A trade in the middle of the minute is cut from both monitors by the real cutter.
  {
    velto_testing::TempDir journal;
    auto store = qz_core::store::open(journal.path() / "app.db");
    ASSERT_TRUE(store) << store.error().chain();
    const auto entry = started.plus(20s);
    const auto t = trade(entry, entry.plus(10s));
    qz_core::orchestrator::SnapshotView view(sources);
    qz_core::clip::ClipTiming timing;
    timing.lead_in_secs = 5;
    timing.lead_out_secs = 5;
    auto rows = qz_core::orchestrator::process_trade(t, view, timing, journal.path() / "clips", *store);
    ASSERT_TRUE(rows) << rows.error().chain();
    ASSERT_EQ(rows->size(), 2u);
    for (std::size_t m = 0; m < 2; ++m) {
      const auto& row = (*rows)[m];
      SCOPED_TRACE(row.source_id);
      EXPECT_FALSE(row.partial);
      const auto probe = mc::probe_video(row.path);
      EXPECT_EQ(probe.at("width"), std::to_string(kWaylandOutputs[m].width));
      // Cut from whole segments: the 20 s of the window and at most a segment more on each side.
      const double duration = std::stod(probe.at("duration"));
      EXPECT_GE(duration, 19.5);
      EXPECT_LE(duration, 28.5);
      EXPECT_TRUE(shows_the_picture(mc::decode_rgb(row.path), static_cast<int>(kWaylandOutputs[m].width),
                                    static_cast<int>(kWaylandOutputs[m].height), kColour[m]));
    }
  }

  // A new run over the same data folder: the stored grants share both outputs, and the chooser
  // (which would refuse now) is not asked.
  velto_testing::set_chooser_answers({});
  {
    Harness h(desk.data.path());
    const auto answer = h.command("start", ids({"monitor-1", "monitor-2"}));
    ASSERT_EQ(answered_ids(answer), (std::vector<std::string>{"monitor-1", "monitor-2"}))
        << velto_json::to_string(answer);
    const auto again = session_dir(h);
    std::this_thread::sleep_for(5s);
    ASSERT_EQ(h.error_of(h.command("stop_all")), "");
    h.close();
    for (int m = 0; m < 2; ++m) {
      const std::string source = "monitor-" + std::to_string(m + 1);
      const auto index = index_of(again, source);
      ASSERT_FALSE(index.empty()) << source;
      EXPECT_TRUE(shows_the_picture(mc::decode_rgb(index.back().path),
                                    static_cast<int>(kWaylandOutputs[m].width),
                                    static_cast<int>(kWaylandOutputs[m].height), kColour[m]))
          << source;
    }
  }
  EXPECT_EQ(velto_testing::chooser_calls().size(), asked_before + 2);
}

TEST(WaylandRecording, AScreenCastTheDesktopClosesIsRecordedAgainByTheWatchdog) {
  VELTO_REQUIRE_WAYLAND_DESKTOP();
  Desk desk;
  velto_testing::set_chooser_answers({kWaylandOutputs[0].name, kWaylandOutputs[1].name});
  const auto asked_before = velto_testing::chooser_calls().size();
  Harness h(desk.data.path());
  ASSERT_EQ(h.error_of(h.command("watch")), "");
  ASSERT_EQ(answered_ids(h.command("start", ids({"monitor-1", "monitor-2"}))),
            (std::vector<std::string>{"monitor-1", "monitor-2"}));
  const auto session = session_dir(h);
  std::this_thread::sleep_for(6s);

  ASSERT_EQ(velto_testing::close_portal_sessions(), 2);
  const auto closed = velto_time::Instant::now();
  // Back within a cycle of the watchdog (and the conversation that shares the output again).
  const auto bound = app::watchdog::kCyclePeriod + 3s;
  std::this_thread::sleep_for(bound + 4s);  // and one segment after it
  ASSERT_EQ(h.error_of(h.command("stop_all")), "");
  h.close();

  for (int m = 0; m < 2; ++m) {
    const std::string source = "monitor-" + std::to_string(m + 1);
    SCOPED_TRACE(source);
    const auto index = index_of(session, source);
    std::size_t first_after = 0;
    while (first_after < index.size() && index[first_after].start_ts < closed)
      ++first_after;
    ASSERT_GT(first_after, 0u);
    ASSERT_LT(first_after, index.size()) << "nothing was recorded after the desktop closed the screen cast";
    const auto& before = index[first_after - 1];
    const auto& after = index[first_after];
    EXPECT_EQ(after.seq, before.seq + 1);
    // What is lost is the time from the close to the relaunch, less than one segment.
    EXPECT_LT(seconds(before.end_ts, after.start_ts), 4.0);
    EXPECT_LT(seconds(closed, after.start_ts), std::chrono::duration<double>(bound).count());
    EXPECT_TRUE(shows_the_picture(mc::decode_rgb(after.path), static_cast<int>(kWaylandOutputs[m].width),
                                  static_cast<int>(kWaylandOutputs[m].height), kColour[m]));
  }
  // The stored grants shared the outputs again.
  EXPECT_EQ(velto_testing::chooser_calls().size(), asked_before + 2);
}

}  // namespace
