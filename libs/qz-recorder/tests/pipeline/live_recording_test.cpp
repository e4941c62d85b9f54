// Recordings of a real X server through the capture thread and the video pipeline, checked on the
// files they leave: the index, and each segment as ffmpeg decodes it. Each test has an Xvfb of its
// own, so the windows of tests running beside it cannot get in the way.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "capture_layer/capture.hpp"
#include "capture_layer/display.hpp"
#include "qz_core/footage/index.hpp"
#include "qz_recorder/encode_path.hpp"
#include "qz_recorder/footage_layout.hpp"
#include "qz_recorder/pipeline/video_pipeline.hpp"
#include "velto_isobmff_testing/fixtures.hpp"
#include "velto_testing/media_check.hpp"
#include "velto_testing/temp_dir.hpp"
#include "velto_testing/x_display.hpp"

namespace pipeline = qz_recorder::pipeline;
namespace oracle = velto_isobmff_testing;
namespace media_check = velto_testing::media_check;
using capture_layer::CaptureItem;
using velto_testing::PrivateXServer;
using velto_testing::XTestClient;
using namespace std::chrono_literals;

namespace {

double seconds_between(const velto_time::Instant& from, const velto_time::Instant& to) {
  return std::chrono::duration<double>(velto_time::difference(from, to)).count();
}

// One session folder and the settings of its sources.
struct Session {
  velto_testing::TempDir dir;
  std::string id = "0b7f4a52-9c3e-4d1a-8f60-2e5d7c9a1b34";

  pipeline::CaptureSettings settings(const std::string& source_id, std::uint32_t width, std::uint32_t height,
                                     std::int64_t segment_secs = 4) const {
    const auto size = pipeline::encoder_size(width, height);
    pipeline::CaptureSettings s;
    s.session_id = id;
    s.source_id = source_id;
    s.root = dir.path();
    s.segment_secs = segment_secs;
    s.width = size.width;
    s.height = size.height;
    s.bitrate = pipeline::footage_bitrate(size.width, size.height);
    return s;
  }

  // The source's index in seq order, once no finalisation is under way.
  std::vector<qz_core::footage::Segment> index(const std::string& source_id) const {
    EXPECT_TRUE(pipeline::wait_for_detached_work(10s));
    auto lines = qz_core::footage::read_index(
        pipeline::index_path(pipeline::session_layout(dir.path(), id), source_id));
    EXPECT_TRUE(lines) << lines.error().chain();
    if (!lines) return {};
    std::sort(lines->begin(), lines->end(), [](const auto& a, const auto& b) { return a.seq < b.seq; });
    return *lines;
  }
};

capture_layer::RunningCapture record(CaptureItem item, pipeline::CaptureSettings settings) {
  auto running =
      capture_layer::start_capture_thread(pipeline::pipeline_handler(std::move(settings)), item, {});
  if (!running) throw std::runtime_error(running.error().chain());
  return std::move(*running);
}

CaptureItem monitor(std::uint64_t index) {
  auto displays = capture_layer::open_displays();
  if (!displays) throw std::runtime_error(displays.error().chain());
  auto target = (*displays)->monitor_target(index);
  if (!target) throw std::runtime_error(target.error().chain());
  return {CaptureItem::Kind::Monitor, target->handle};
}

CaptureItem window(std::int64_t xid) {
  return {CaptureItem::Kind::Window, xid};
}

// The first video stream of a segment: its size and the presentation times of its frames.
struct Decoded {
  int width = 0, height = 0;
  std::vector<double> times;  // seconds from the segment's start
  std::int64_t frames = 0;    // decoded
};

Decoded decoded(const std::filesystem::path& file) {
  Decoded d;
  const auto probe = oracle::probe(file);
  EXPECT_EQ(probe.error, "") << file;
  if (probe.streams.size() != 1) {
    ADD_FAILURE() << file << " has " << probe.streams.size() << " streams";
    return d;
  }
  const auto& s = probe.streams[0];
  d.width = s.width;
  d.height = s.height;
  for (const auto& p : s.packets)
    d.times.push_back(static_cast<double>(p.pts) * s.time_base_num / s.time_base_den);
  std::sort(d.times.begin(), d.times.end());
  const auto result = oracle::decode(file, "video");
  EXPECT_EQ(result.error, "") << file;
  EXPECT_EQ(result.failed_packets, 0) << file;
  d.frames = result.frames;
  EXPECT_EQ(media_check::decode_errors(file), "") << file;
  return d;
}

// The R, G, B of the middle pixel of frame `n`.
std::array<int, 3> middle_rgb(const std::filesystem::path& file, int width, int height, int n) {
  const auto rgb = media_check::decode_rgb(file, n);
  const std::size_t at = (std::size_t(height / 2) * width + width / 2) * 3;
  if (rgb.size() < std::size_t(width) * height * 3) return {-1, -1, -1};
  return {rgb[at], rgb[at + 1], rgb[at + 2]};
}

bool near(std::array<int, 3> got, std::array<int, 3> want) {
  for (int i = 0; i < 3; ++i) {
    if (std::abs(got[i] - want[i]) > 40) return false;
  }
  return true;
}

#define REQUIRE_TOOLS()                                                            \
  do {                                                                             \
    VELTO_REQUIRE_DISPLAY();                                                       \
    if (!media_check::have_tool("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed"; \
    if (!media_check::have_tool("xrandr")) GTEST_SKIP() << "xrandr not installed"; \
  } while (0)

// An animated window of the test client on an Xvfb of its own, and its source id.
struct AnimatedWindow {
  explicit AnimatedWindow(const std::string& geometry) {
    xid = client.open("w " + geometry + " color=336699 title=Recorded");
    if (client.command("animate w 60") != "ok") throw std::runtime_error("animate failed");
    source = "window:" + std::to_string(xid);
  }
  PrivateXServer server;
  XTestClient client{VELTO_X_TEST_CLIENT};
  std::int64_t xid = 0;
  std::string source;
};

// The one segment a recording left, decoded.
std::pair<qz_core::footage::Segment, Decoded> only_segment(const Session& session,
                                                           const std::string& source) {
  const auto index = session.index(source);
  if (index.size() != 1) throw std::runtime_error(std::to_string(index.size()) + " segments, not one");
  return {index[0], decoded(index[0].path)};
}

}  // namespace

// The first monitor of two for 13 s: four contiguous segments of about four seconds, each a
// 1920x1080 video with a frame for every 1/30 s of its span.
// The share of the frame rate a recording must reach, and how late past 4 s a segment's last frame
// may come. An instrumented build (-O0 with ASan) cannot grab and encode 1080p at 30 fps on a
// loaded machine, so its frames come late and sparse; its run checks the rest as strictly.
#if defined(__SANITIZE_ADDRESS__)
constexpr double kMinFrameShare = 0.25;
constexpr double kLateSecs = 1.0;
#else
constexpr double kMinFrameShare = 0.8;
constexpr double kLateSecs = 0.2;
#endif

TEST(LiveRecording, ThirteenSecondsOfTheFirstMonitor) {
  REQUIRE_TOOLS();
  PrivateXServer server("3840x1080x24");
  ASSERT_TRUE(server.split_into_two_monitors("MON-A", "MON-B"));
  XTestClient client(VELTO_X_TEST_CLIENT);
  client.open("left 1920x1080+0+0 color=203040 title=Left");
  ASSERT_EQ(client.command("animate left 60"), "ok");
  Session session;

  const auto started = velto_time::Instant::now();
  velto_time::Instant stopped;
  {
    auto running = record(monitor(1), session.settings("monitor-1", 1920, 1080));
    std::this_thread::sleep_for(13s);
    EXPECT_TRUE(running.stop());
    stopped = velto_time::Instant::now();
  }  // the pipeline goes with the capture: its last segment is finished and indexed

  const auto index = session.index("monitor-1");
  ASSERT_EQ(index.size(), 4u);
  for (std::size_t k = 0; k < index.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(index[k].seq, k);
    EXPECT_EQ(index[k].path.filename(), pipeline::segment_file_name(k, ".mp4"));
    const double span = seconds_between(index[k].start_ts, index[k].end_ts);
    if (k + 1 < index.size()) {
      EXPECT_EQ(index[k + 1].start_ts, index[k].end_ts);
      EXPECT_GE(span, 4.0);
      EXPECT_LE(span, 4.0 + kLateSecs);
    } else {
      EXPECT_GT(span, 0.5);
      EXPECT_LE(span, 4.0 + kLateSecs);
    }
    const auto d = decoded(index[k].path);
    EXPECT_EQ(d.width, 1920);
    EXPECT_EQ(d.height, 1080);
    // A frame every 1/30 s: the segment's span counts the time up to its last frame.
    const double expected = span * 30 + 1;
    EXPECT_GE(static_cast<double>(d.frames), expected * kMinFrameShare) << "span " << span;
    EXPECT_LE(static_cast<double>(d.frames), expected + 2) << "span " << span;
  }
  EXPECT_LE(started, index.front().start_ts);
  EXPECT_LE(index.back().end_ts, stopped);  // the last segment ends at its last frame
}

// A window under another one records its own pixels, also when they change while covered.
TEST(LiveRecording, ACoveredWindowRecordsItsOwnPixels) {
  REQUIRE_TOOLS();
  PrivateXServer server;
  XTestClient client(VELTO_X_TEST_CLIENT);
  const auto target = client.open("target 320x240+40+40 color=ff0000 title=Covered");
  client.open("cover 640x480+0+0 color=00ff00 title=Cover");
  Session session;
  const std::string source = "window:" + std::to_string(target);
  {
    auto running = record(window(target), session.settings(source, 320, 240));
    std::this_thread::sleep_for(1s);
    ASSERT_EQ(client.command("color target 0000ff"), "ok");
    std::this_thread::sleep_for(1500ms);  // past the once-a-second repeat of a still window
    EXPECT_TRUE(running.stop());
  }
  const auto [segment, d] = only_segment(session, source);
  ASSERT_EQ(d.width, 320);
  ASSERT_EQ(d.height, 240);
  ASSERT_GE(d.frames, 2);
  EXPECT_TRUE(near(middle_rgb(segment.path, 320, 240, 0), {255, 0, 0}));
  EXPECT_TRUE(near(middle_rgb(segment.path, 320, 240, static_cast<int>(d.frames) - 1), {0, 0, 255}));
}

// A window that changes size goes on being recorded at the size its recording started with.
TEST(LiveRecording, AResizedWindowKeepsTheEncoderSize) {
  REQUIRE_TOOLS();
  AnimatedWindow w("640x360+0+0");
  Session session;
  {
    auto running = record(window(w.xid), session.settings(w.source, 640, 360, 10));
    std::this_thread::sleep_for(1s);
    ASSERT_EQ(w.client.command("resize w 900 300"), "ok");
    std::this_thread::sleep_for(1s);
    ASSERT_EQ(w.client.command("resize w 320 400"), "ok");
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(running.wait_ended(0ms));
    EXPECT_TRUE(running.stop());
  }
  const auto [segment, d] = only_segment(session, w.source);
  EXPECT_EQ(d.width, 640);
  EXPECT_EQ(d.height, 360);
  // Frames on either side of each resize: none of the three seconds went unrecorded.
  ASSERT_FALSE(d.times.empty());
  EXPECT_GT(d.times.back() - d.times.front(), 2.7);
  double largest_gap = 0;
  for (std::size_t i = 1; i < d.times.size(); ++i)
    largest_gap = std::max(largest_gap, d.times[i] - d.times[i - 1]);
  EXPECT_LT(largest_gap, 0.5);
}

// Destroying the window ends its capture by itself, and its last segment is indexed before anyone
// stops the capture.
TEST(LiveRecording, ADestroyedWindowEndsTheCaptureAndIndexesItsLastSegment) {
  REQUIRE_TOOLS();
  AnimatedWindow w("320x240+0+0");
  Session session;
  auto running = record(window(w.xid), session.settings(w.source, 320, 240));
  std::this_thread::sleep_for(1500ms);
  ASSERT_EQ(w.client.command("destroy w"), "ok");
  ASSERT_TRUE(running.wait_ended(10s));

  const auto [segment, d] = only_segment(session, w.source);
  EXPECT_EQ(d.width, 320);
  EXPECT_GE(d.frames, 30);
  EXPECT_TRUE(running.stop());
}

// While a window is iconified no frame is recorded, not even the once-a-second repeat of a still
// picture; after it is restored the recording goes on in the same segment.
TEST(LiveRecording, AnIconifiedWindowGivesNoFrames) {
  REQUIRE_TOOLS();
  AnimatedWindow w("320x240+0+0");
  Session session;
  {
    auto running = record(window(w.xid), session.settings(w.source, 320, 240, 10));
    std::this_thread::sleep_for(1s);
    ASSERT_EQ(w.client.command("iconify w"), "ok");
    std::this_thread::sleep_for(2500ms);
    ASSERT_EQ(w.client.command("restore w"), "ok");
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(running.stop());
  }
  const auto [segment, d] = only_segment(session, w.source);
  ASSERT_GE(d.times.size(), 40u);
  std::vector<double> gaps;
  for (std::size_t i = 1; i < d.times.size(); ++i)
    gaps.push_back(d.times[i] - d.times[i - 1]);
  std::sort(gaps.rbegin(), gaps.rend());
  EXPECT_GT(gaps[0], 2.2);  // the whole time it was iconified
  EXPECT_LT(gaps[1], 0.5);  // and no other
}
