// Monitor and window capture against a real X server, with the test X client drawing.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "capture_layer/capture.hpp"
#include "capture_layer/display.hpp"
#include "velto_testing/x_display.hpp"

using namespace capture_layer;
using velto_testing::PrivateXServer;
using velto_testing::XTestClient;
using namespace std::chrono_literals;

namespace {

struct Seen {
  ContentSize size;
  std::int64_t timestamp = 0;
  std::uint32_t center = 0;  // B, G, R, X of the middle pixel as one little-endian word
  bool uniform = false;      // every pixel equal to the first one
  std::uint32_t top_left = 0;
  std::optional<std::int32_t> title_bar;
};

// Everything the handler saw; the test reads it while the capture runs.
struct Record {
  std::mutex mutex;
  std::vector<Seen> frames;
  int closed = 0;

  std::size_t count() {
    std::lock_guard lock(mutex);
    return frames.size();
  }
  std::vector<Seen> copy() {
    std::lock_guard lock(mutex);
    return frames;
  }
};

class X11RecordingHandler final : public CaptureHandler {
 public:
  explicit X11RecordingHandler(std::shared_ptr<Record> record) : record_(std::move(record)) {}
  velto_base::Status on_frame_arrived(Frame& frame, CaptureControl&) override {
    auto fb = frame.buffer();
    if (!fb) return velto_base::fail(fb.error());
    auto px = fb->unpadded_bytes();
    Seen seen{{frame.width(), frame.height()}, frame.timestamp(), 0, true, 0, std::nullopt};
    const std::size_t mid = (std::size_t{frame.height() / 2} * frame.width() + frame.width() / 2) * 4;
    std::memcpy(&seen.center, px.data() + mid, 4);
    std::memcpy(&seen.top_left, px.data(), 4);
    seen.title_bar = frame.title_bar_height();
    for (std::size_t i = 4; i < px.size() && seen.uniform; i += 4)
      seen.uniform = std::memcmp(px.data(), px.data() + i, 3) == 0;
    std::lock_guard lock(record_->mutex);
    record_->frames.push_back(seen);
    return {};
  }
  velto_base::Status on_closed() override {
    std::lock_guard lock(record_->mutex);
    ++record_->closed;
    return {};
  }

 private:
  std::shared_ptr<Record> record_;
};

velto_base::Result<RunningCapture> capture(CaptureItem item, const std::shared_ptr<Record>& record,
                                           CaptureOptions options = {}) {
  return start_capture_thread(
      [record]() -> velto_base::Result<std::unique_ptr<CaptureHandler>> {
        return std::make_unique<X11RecordingHandler>(record);
      },
      item, options);
}

CaptureItem window(std::int64_t xid) {
  return {CaptureItem::Kind::Window, xid};
}

CaptureItem monitor(std::uint64_t index) {
  auto displays = open_displays();
  if (!displays) throw std::runtime_error(displays.error().chain());
  auto target = (*displays)->monitor_target(index);
  if (!target) throw std::runtime_error(target.error().chain());
  return {CaptureItem::Kind::Monitor, target->handle};
}

template <class P>
bool eventually(P pred, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// Starts capturing `item` and waits for its first `frames` frames; throws when either fails.
RunningCapture running_capture(CaptureItem item, const std::shared_ptr<Record>& record, std::size_t frames,
                               std::chrono::milliseconds wait = 10s) {
  auto running = capture(item, record);
  if (!running) throw std::runtime_error(running.error().chain());
  if (!eventually([&] { return record->count() >= frames; }, wait)) throw std::runtime_error("no frame came");
  return std::move(*running);
}

constexpr std::uint32_t kRed = 0x00FF0000;  // the X pixel value; in memory B, G, R, X = 00 00 FF xx
constexpr std::uint32_t kBlue = 0x000000FF;

std::uint32_t rgb(std::uint32_t pixel) {
  return pixel & 0x00FFFFFF;
}

// The System V segments this process created: their ids and whether each is marked for removal.
std::vector<std::pair<long, bool>> own_shm_segments() {
  std::ifstream in("/proc/sysvipc/shm");
  std::string line;
  std::getline(in, line);  // header
  std::vector<std::pair<long, bool>> out;
  while (std::getline(in, line)) {
    std::istringstream row(line);
    long key = 0, id = 0, size = 0, cpid = 0;
    std::string perms;
    row >> key >> id >> perms >> size >> cpid;
    if (cpid != ::getpid()) continue;
    const long mode = std::stol(perms, nullptr, 8);
    out.emplace_back(id, (mode & 01000) != 0);  // SHM_DEST
  }
  return out;
}

}  // namespace

TEST(CaptureX11, MonitorFramesFollowChangesAtTheFrameRate) {
  VELTO_REQUIRE_DISPLAY();
  PrivateXServer server;
  XTestClient client(VELTO_X_TEST_CLIENT);
  client.open("screen 1920x1080+0+0 color=0000ff title=Animated");
  ASSERT_EQ(client.command("animate screen 60"), "ok");

  auto record = std::make_shared<Record>();
  auto running = running_capture(monitor(1), record, 31);
  EXPECT_TRUE(running.stop());

  auto frames = record->copy();
  for (std::size_t i = 1; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].size, (ContentSize{1920, 1080}));
    EXPECT_GT(frames[i].timestamp, frames[i - 1].timestamp);
  }
  // Changing 60 times a second, captured at 30: on average no closer than the frame interval.
  const double span_s = static_cast<double>(frames.back().timestamp - frames.front().timestamp) / 1e7;
  EXPECT_GE(span_s / static_cast<double>(frames.size() - 1), 0.030)
      << frames.size() << " frames in " << span_s;
}

TEST(CaptureX11, AMonitorIsItsRectangleOfTheScreen) {
  VELTO_REQUIRE_DISPLAY();
  PrivateXServer server("3840x1080x24");
  ASSERT_TRUE(server.split_into_two_monitors());
  XTestClient client(VELTO_X_TEST_CLIENT);
  client.open("left 1920x1080+0+0 color=ff0000 title=Left");
  client.open("right 1920x1080+1920+0 color=0000ff title=Right");

  for (auto [index, colour] : {std::pair{1u, kRed}, std::pair{2u, kBlue}}) {
    SCOPED_TRACE(index);
    auto record = std::make_shared<Record>();
    auto running = running_capture(monitor(index), record, 1);
    running.stop();
    auto first = record->copy().front();
    EXPECT_EQ(first.size, (ContentSize{1920, 1080}));
    EXPECT_TRUE(first.uniform);
    EXPECT_EQ(rgb(first.center), colour);
  }
}

TEST(CaptureX11, AStillScreenIsRepeatedOnceASecond) {
  VELTO_REQUIRE_DISPLAY();
  PrivateXServer server;
  XTestClient client(VELTO_X_TEST_CLIENT);
  const auto still = client.open("still 320x240+0+0 color=00ff00 title=Still");

  for (CaptureItem item : {monitor(1), window(still)}) {
    auto record = std::make_shared<Record>();
    auto running = capture(item, record);
    ASSERT_TRUE(running) << running.error().chain();
    // The first frame at once, then one a second although nothing changes.
    ASSERT_TRUE(eventually([&] { return record->count() >= 3; }, 5s));
    running->stop();
    auto frames = record->copy();
    const double gap_s = static_cast<double>(frames[2].timestamp - frames[1].timestamp) / 1e7;
    EXPECT_GT(gap_s, 0.5);
    EXPECT_LT(gap_s, 1.6);
  }
}

TEST(CaptureX11, ACoveredWindowRecordsItsOwnPixels) {
  VELTO_REQUIRE_DISPLAY();
  XTestClient client(VELTO_X_TEST_CLIENT);
  const auto target = client.open("target 200x150+30+30 color=ff0000 title=Covered");
  client.open("cover 400x300+0+0 color=00ff00 title=Cover");

  auto record = std::make_shared<Record>();
  auto running = running_capture(window(target), record, 1);
  ASSERT_EQ(client.command("color target 0000ff"), "ok");
  ASSERT_TRUE(eventually([&] { return rgb(record->copy().back().center) == kBlue; }));
  running.stop();
  auto frames = record->copy();
  EXPECT_EQ(frames.front().size, (ContentSize{200, 150}));
  EXPECT_TRUE(frames.front().uniform);
  EXPECT_EQ(rgb(frames.front().center), kRed);
  EXPECT_TRUE(frames.back().uniform);
}

TEST(CaptureX11, AResizedWindowGoesOnAtItsNewSize) {
  VELTO_REQUIRE_DISPLAY();
  XTestClient client(VELTO_X_TEST_CLIENT);
  const auto w = client.open("w 320x240+0+0 color=ff0000 title=Resized");
  ASSERT_EQ(client.command("animate w 60"), "ok");
  auto record = std::make_shared<Record>();
  auto running = running_capture(window(w), record, 3);
  ASSERT_EQ(client.command("resize w 500 100"), "ok");
  ASSERT_TRUE(eventually([&] { return record->copy().back().size == ContentSize{500, 100}; }));
  ASSERT_EQ(client.command("resize w 100 80"), "ok");
  ASSERT_TRUE(eventually([&] { return record->copy().back().size == ContentSize{100, 80}; }));
  EXPECT_FALSE(running.wait_ended(0ms));
  EXPECT_TRUE(running.stop());
  for (const auto& f : record->copy()) {
    const bool known =
        f.size == ContentSize{320, 240} || f.size == ContentSize{500, 100} || f.size == ContentSize{100, 80};
    EXPECT_TRUE(known) << f.size.width << "x" << f.size.height;
  }
}

// Under a reparenting window manager the capture takes the frame, title bar included, as the
// window's outer rectangle; the client's offset in it is the title-bar height.
TEST(CaptureX11, AFramedWindowIsCapturedWithItsFrame) {
  VELTO_REQUIRE_DISPLAY();
  XTestClient client(VELTO_X_TEST_CLIENT);
  const auto framed = client.open("framed 200x100+0+0 color=ff0000 title=Framed");
  ASSERT_EQ(client.command("frame framed 20"), "ok");
  const auto later = client.open("later 200x100+300+0 color=ff0000 title=Framed later");

  auto displays = open_displays();
  ASSERT_TRUE(displays);
  auto extent = (*displays)->window_extent(framed);
  ASSERT_TRUE(extent);
  EXPECT_EQ(extent->height, 120);

  auto record = std::make_shared<Record>();
  auto running = running_capture(window(framed), record, 1);
  running.stop();
  auto first = record->copy().front();
  EXPECT_EQ(first.size, (ContentSize{200, 120}));
  EXPECT_EQ(first.title_bar, 20);
  EXPECT_EQ(rgb(first.top_left), 0x404040u);  // the frame's title bar
  EXPECT_EQ(rgb(first.center), kRed);

  // Framed while it is being captured: the capture follows it into the frame.
  auto record2 = std::make_shared<Record>();
  auto running2 = running_capture(window(later), record2, 1);
  EXPECT_EQ(record2->copy().front().size, (ContentSize{200, 100}));
  EXPECT_EQ(record2->copy().front().title_bar, 0);
  ASSERT_EQ(client.command("frame later 30"), "ok");
  ASSERT_TRUE(eventually([&] { return record2->copy().back().size == ContentSize{200, 130}; }));
  ASSERT_EQ(client.command("destroy later"), "ok");
  EXPECT_TRUE(running2.wait_ended(10s));
  EXPECT_TRUE(running2.stop());
  std::lock_guard lock(record2->mutex);
  EXPECT_EQ(record2->closed, 1);
}

TEST(CaptureX11, ADestroyedWindowEndsTheCapture) {
  VELTO_REQUIRE_DISPLAY();
  XTestClient client(VELTO_X_TEST_CLIENT);
  const auto w = client.open("w 320x240+0+0 title=Doomed");
  ASSERT_EQ(client.command("animate w 60"), "ok");
  auto record = std::make_shared<Record>();
  auto running = running_capture(window(w), record, 2);
  ASSERT_EQ(client.command("destroy w"), "ok");
  EXPECT_TRUE(running.wait_ended(10s));
  EXPECT_TRUE(running.stop());
  std::lock_guard lock(record->mutex);
  EXPECT_EQ(record->closed, 1);
}

TEST(CaptureX11, AnIconifiedWindowGivesNoFrames) {
  VELTO_REQUIRE_DISPLAY();
  XTestClient client(VELTO_X_TEST_CLIENT);
  const auto w = client.open("w 320x240+0+0 title=Minimised");
  ASSERT_EQ(client.command("animate w 60"), "ok");
  auto record = std::make_shared<Record>();
  auto running = running_capture(window(w), record, 2);

  ASSERT_EQ(client.command("iconify w"), "ok");
  std::this_thread::sleep_for(200ms);  // a frame already under way may still land
  const auto before = record->count();
  std::this_thread::sleep_for(1500ms);  // longer than the one-second repeat
  EXPECT_EQ(record->count(), before);

  ASSERT_EQ(client.command("restore w"), "ok");
  EXPECT_TRUE(eventually([&] { return record->count() > before + 2; }));
  EXPECT_TRUE(running.stop());
  std::lock_guard lock(record->mutex);
  EXPECT_EQ(record->closed, 0);
}

TEST(CaptureX11, AStopEndsTheThreadPromptly) {
  VELTO_REQUIRE_DISPLAY();
  XTestClient client(VELTO_X_TEST_CLIENT);
  const auto w = client.open("w 320x240+0+0 title=Stopped");
  auto record = std::make_shared<Record>();
  auto running = running_capture(window(w), record, 1);
  // The loop then sleeps towards its one-second repeat; the stop must not wait for it.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(running.stop());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

TEST(CaptureX11, SharedSegmentsAreMarkedForRemovalAtOnce) {
  VELTO_REQUIRE_DISPLAY();
  XTestClient client(VELTO_X_TEST_CLIENT);
  const auto w = client.open("w 64x64+0+0 title=Segment");
  {
    auto record = std::make_shared<Record>();
    auto running = capture(window(w), record);
    ASSERT_TRUE(running) << running.error().chain();
    auto segments = own_shm_segments();
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_TRUE(segments[0].second);
    running->stop();
  }
  // The server lets go of its attachment when it handles the detach request.
  EXPECT_TRUE(eventually([] { return own_shm_segments().empty(); }));
}

TEST(CaptureX11, AnUnpluggedMonitorEndsTheCapture) {
  VELTO_REQUIRE_DISPLAY();
  PrivateXServer server("3840x1080x24");
  ASSERT_TRUE(server.split_into_two_monitors());
  auto record = std::make_shared<Record>();
  auto running = running_capture(monitor(2), record, 1);
  ASSERT_TRUE(server.run("xrandr --delmonitor RIGHT"));
  EXPECT_TRUE(running.wait_ended(10s));
  EXPECT_TRUE(running.stop());
  std::lock_guard lock(record->mutex);
  EXPECT_EQ(record->closed, 1);
}

TEST(CaptureX11, ItemsThatCannotBeCaptured) {
  VELTO_REQUIRE_DISPLAY();
  XTestClient client(VELTO_X_TEST_CLIENT);
  const auto w = client.open("w 64x64+0+0 title=Gone");
  ASSERT_EQ(client.command("destroy w"), "ok");
  auto record = std::make_shared<Record>();

  auto gone = capture(window(w), record);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "Failed to convert item to `GraphicsCaptureItem`");
  EXPECT_EQ(gone.error().chain(), "Failed to convert item to `GraphicsCaptureItem`: window " +
                                      std::to_string(w) + " does not exist");

  auto no_monitor = capture(CaptureItem{CaptureItem::Kind::Monitor, 0x7fffffff}, record);
  ASSERT_FALSE(no_monitor);
  EXPECT_EQ(no_monitor.error().code(), static_cast<int>(CaptureThreadErrorKind::ItemConvertFailed));

  CaptureOptions with_cursor;
  with_cursor.cursor = CursorSetting::WithCursor;
  auto cursor = capture(monitor(1), record, with_cursor);
  ASSERT_FALSE(cursor);
  EXPECT_EQ(
      cursor.error().message(),
      "Graphics capture error: Toggling cursor capture is not supported by the Graphics Capture API on this "
      "platform.");
  EXPECT_EQ(record->count(), 0u);
  EXPECT_EQ(border_toggle_supported(), BorderSetting::WithoutBorder);
}
