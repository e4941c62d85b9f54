// Monitors of a Wayland desktop recorded through the ScreenCast portal and PipeWire, with the test
// Wayland client drawing a known, moving picture on each output; and the pieces that choose the
// desktop, keep the portal's grants and tell its streams' outputs apart.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "capture/wayland_outputs.hpp"
#include "capture_layer/capture.hpp"
#include "capture_layer/desktop.hpp"
#include "capture_layer/display.hpp"
#include "velto_testing/temp_dir.hpp"
#include "velto_testing/wayland_desktop.hpp"

using namespace capture_layer;
using namespace std::chrono_literals;
using velto_testing::WaylandTestClient;

namespace {

TEST(DesktopSession, WaylandWhenEitherVariableSaysSo) {
  struct Case {
    std::optional<std::string_view> wayland_display, session_type;
    DesktopSession want;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, DesktopSession::X11},
      {"wayland-0", std::nullopt, DesktopSession::Wayland},
      {"/run/user/1000/wayland-1", "x11", DesktopSession::Wayland},
      {std::nullopt, "wayland", DesktopSession::Wayland},
      {std::nullopt, "x11", DesktopSession::X11},
      {"", "tty", DesktopSession::X11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.wayland_display.value_or("-")) + " " +
                 std::string(c.session_type.value_or("-")));
    EXPECT_EQ(desktop_session_of(c.wayland_display, c.session_type), c.want);
  }
}

TEST(PortalStreams, AStreamIsNamedByTheOneOutputItsSizeAndPositionFit) {
  auto output = [](std::uint32_t global, const char* name, std::int32_t x, std::int32_t y, std::uint32_t w,
                   std::uint32_t h, std::int32_t scale) {
    return detail::WaylandOutput{.global = global,
                                 .name = name,
                                 .description = {},
                                 .x = x,
                                 .y = y,
                                 .width = w,
                                 .height = h,
                                 .scale = scale,
                                 .logical_width = 0,
                                 .logical_height = 0};
  };
  const std::vector<detail::WaylandOutput> outputs = {output(7, "DP-1", 0, 0, 1920, 1080, 1),
                                                      output(9, "DP-2", 1920, 0, 1920, 1080, 1),
                                                      output(11, "eDP-1", 0, 1080, 2560, 1600, 2)};
  using P = std::optional<std::pair<std::int32_t, std::int32_t>>;
  struct Case {
    P position, size;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {P{{0, 0}}, P{{1920, 1080}}, "DP-1"},
      {P{{1920, 0}}, P{{1920, 1080}}, "DP-2"},
      // A scaled output streams its logical size.
      {P{{0, 0}}, P{{1280, 800}}, "eDP-1"},
      // Two outputs of one size and no position to tell them apart.
      {std::nullopt, P{{1920, 1080}}, std::nullopt},
      // A position that fits neither of the two (a portal that puts every stream at 0,0 on a
      // third output): not guessed.
      {P{{0, 1080}}, P{{1920, 1080}}, std::nullopt},
      {P{{0, 0}}, P{{800, 600}}, std::nullopt},
      {P{{0, 0}}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want.value_or("none"));
    EXPECT_EQ(detail::identify_output(outputs, c.position, c.size), c.want);
  }
}

TEST(RestoreTokens, KeptInAPrivateFileAcrossOpeningsAndDroppedWhenRefused) {
  velto_testing::TempDir dir;
  const auto file = dir / "screencast-grants.json";
  {
    RestoreTokens tokens(file);
    EXPECT_EQ(tokens.get("monitor:DP-1"), std::nullopt);
    tokens.put("monitor:DP-1", "4521470e-2038-470a-a80a-a50447b5f700");
    tokens.put("monitor:DP-2", "b15b465c-36db-4c60-b925-869ae226c928");
  }
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  RestoreTokens again(file);
  EXPECT_EQ(again.get("monitor:DP-1"), "4521470e-2038-470a-a80a-a50447b5f700");
  again.drop("monitor:DP-1");
  EXPECT_EQ(RestoreTokens(file).get("monitor:DP-1"), std::nullopt);
  EXPECT_EQ(RestoreTokens(file).get("monitor:DP-2"), "b15b465c-36db-4c60-b925-869ae226c928");
  again.note_asked_again("DP-1");
  again.note_asked_again("DP-1");
  EXPECT_EQ(again.asked_again(), std::vector<std::string>{"DP-1"});
}

TEST(RestoreTokens, AFileThatDoesNotReadHoldsNoGrant) {
  velto_testing::TempDir dir;
  const auto file = dir / "screencast-grants.json";
  for (const char* text : {"", "not json", "[1,2]", "{\"monitor:DP-1\":5}"}) {
    SCOPED_TRACE(text);
    std::ofstream(file, std::ios::trunc) << text;
    RestoreTokens tokens(file);
    EXPECT_EQ(tokens.get("monitor:DP-1"), std::nullopt);
    // And it is written anew with the next grant.
    tokens.put("monitor:DP-2", "b15b465c-36db-4c60-b925-869ae226c928");
    EXPECT_EQ(RestoreTokens(file).get("monitor:DP-2"), "b15b465c-36db-4c60-b925-869ae226c928");
  }
}

// ---- on the private Wayland desktop ----

constexpr std::uint32_t kLeftColour = 0x2050a0;
constexpr std::uint32_t kRightColour = 0xa06020;

struct PortalFrame {
  ContentSize size;
  std::int64_t timestamp = 0;
  std::uint32_t counter = 0;  // the frame counter the client drew
  std::uint32_t below = 0;    // 0xRRGGBB of the pixel in the middle of the lower half
};

struct PortalRecord {
  std::mutex mutex;
  std::vector<PortalFrame> frames;
  int closed = 0;
  std::vector<std::string> ended;

  std::vector<PortalFrame> copy() {
    std::lock_guard lock(mutex);
    return frames;
  }
};

class PictureHandler final : public CaptureHandler {
 public:
  explicit PictureHandler(std::shared_ptr<PortalRecord> record) : record_(std::move(record)) {}
  velto_base::Status on_frame_arrived(Frame& frame, CaptureControl&) override {
    auto fb = frame.buffer();
    if (!fb) return velto_base::fail(fb.error());
    const auto px = fb->unpadded_bytes();
    const std::uint32_t w = frame.width(), h = frame.height();
    auto rgb = [&](std::uint32_t x, std::uint32_t y) {
      const std::uint8_t* p = px.data() + (std::size_t{y} * w + x) * 4;
      return std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
    };
    PortalFrame seen{{w, h}, frame.timestamp(), 0, rgb(w / 2, h * 3 / 4)};
    for (std::uint32_t bit = 0; bit < 16 && bit * 16 + 8 < w; ++bit)
      if ((rgb(bit * 16 + 8, 8) & 0xff) > 128) seen.counter |= 1u << bit;
    std::lock_guard lock(record_->mutex);
    record_->frames.push_back(seen);
    return {};
  }
  velto_base::Status on_closed() override {
    std::lock_guard lock(record_->mutex);
    ++record_->closed;
    return {};
  }
  velto_base::Status on_ended(std::string_view reason) override {
    std::lock_guard lock(record_->mutex);
    record_->ended.emplace_back(reason);
    return {};
  }

 private:
  std::shared_ptr<PortalRecord> record_;
};

CaptureItem portal_monitor(std::uint64_t index) {
  auto displays = open_displays();
  if (!displays) throw std::runtime_error(displays.error().chain());
  auto target = (*displays)->monitor_target(index);
  if (!target) throw std::runtime_error(target.error().chain());
  return {CaptureItem::Kind::Monitor, target->handle};
}

velto_base::Result<RunningCapture> portal_capture(std::uint64_t index,
                                                  const std::shared_ptr<PortalRecord>& record,
                                                  std::shared_ptr<RestoreTokens> tokens) {
  CaptureOptions options;
  options.restore_tokens = std::move(tokens);
  return start_capture_thread(
      [record]() -> velto_base::Result<std::unique_ptr<CaptureHandler>> {
        return std::make_unique<PictureHandler>(record);
      },
      portal_monitor(index), options);
}

bool near_rgb(std::uint32_t got, std::uint32_t want) {
  for (int shift : {0, 8, 16})
    if (std::abs(static_cast<int>((got >> shift) & 0xff) - static_cast<int>((want >> shift) & 0xff)) > 24)
      return false;
  return true;
}

// The share of 30 distinct frames a second a capture must reach: on a loaded machine the GPU-less
// compositor's copies come a little slower, and an instrumented build (-O0 with ASan) converts
// them slower still.
#if defined(__SANITIZE_ADDRESS__)
constexpr double kMinFrameShare = 0.4;
#else
constexpr double kMinFrameShare = 0.7;
#endif

// Frames of the output's own picture: its size, its colour below the bar, and distinct frames
// of the moving picture at about the frame rate.
void expect_picture(const std::vector<PortalFrame>& frames, const velto_testing::WaylandOutputSpec& output,
                    std::uint32_t colour, double seconds) {
  SCOPED_TRACE(output.name);
  ASSERT_FALSE(frames.empty());
  std::set<std::uint32_t> distinct;
  for (const auto& f : frames) {
    EXPECT_EQ(f.size, (ContentSize{output.width, output.height}));
    EXPECT_TRUE(near_rgb(f.below, colour)) << std::hex << f.below;
    distinct.insert(f.counter);
  }
  for (std::size_t i = 1; i < frames.size(); ++i)
    EXPECT_GT(frames[i].timestamp, frames[i - 1].timestamp);
  // 30 frames per second at most; the compositor draws at 60.
  EXPECT_LE(static_cast<double>(frames.size()), seconds * 30 + 3);
  // Distinct frames per second over the span the frames cover (a stream starts after its
  // conversation).
  const double span = static_cast<double>(frames.back().timestamp - frames.front().timestamp) / 1e7;
  EXPECT_GE(static_cast<double>(distinct.size() - 1), span * 30 * kMinFrameShare)
      << frames.size() << " frames over " << span << " s";
}

std::string grants_text(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(WaylandDesktop, ListsTheOutputsAsMonitorsAndSaysWhyWindowsAreUnavailable) {
  VELTO_REQUIRE_WAYLAND_DESKTOP();
  ASSERT_EQ(desktop_session(), DesktopSession::Wayland);
  auto displays = open_displays();
  ASSERT_TRUE(displays) << displays.error().chain();
  auto monitors = (*displays)->list_monitors();
  ASSERT_TRUE(monitors) << monitors.error().chain();
  ASSERT_EQ(monitors->size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& want = velto_testing::kWaylandOutputs[i];
    const auto& m = (*monitors)[i];
    EXPECT_EQ(m.index, i + 1);
    EXPECT_EQ(m.name, want.name);
    EXPECT_EQ(m.device_path, std::string("wayland:") + want.name);
    EXPECT_EQ(m.width, want.width);
    EXPECT_EQ(m.height, want.height);
    EXPECT_EQ(m.x, want.x);
    EXPECT_EQ(m.y, want.y);
  }
  EXPECT_EQ((*displays)->monitor_target(3).error().message(), "Failed to find the specified monitor.");
  // The wlr portal offers whole monitors only.
  EXPECT_EQ((*displays)->windows_unavailable(),
            "Windows can't be recorded on this desktop: its screen sharing offers whole monitors only.");
  auto windows = (*displays)->list_windows();
  ASSERT_TRUE(windows);
  EXPECT_TRUE(windows->empty());
}

// One portal session per monitor, each chosen once; the grants then start both again with a
// chooser that refuses, and a grant the portal no longer takes asks once more.
TEST(WaylandCapture, EachMonitorRecordsItsOutputAndItsGrantSkipsTheChooserNextTime) {
  VELTO_REQUIRE_WAYLAND_DESKTOP();
  WaylandTestClient left(VELTO_WAYLAND_TEST_CLIENT, "HEADLESS-1", kLeftColour);
  WaylandTestClient right(VELTO_WAYLAND_TEST_CLIENT, "HEADLESS-2", kRightColour);
  velto_testing::TempDir dir;
  const auto file = dir / "screencast-grants.json";
  const auto calls_before = velto_testing::chooser_calls().size();

  auto run_both = [&](double seconds) {
    auto tokens = std::make_shared<RestoreTokens>(file);
    auto a = std::make_shared<PortalRecord>(), b = std::make_shared<PortalRecord>();
    auto first = portal_capture(1, a, tokens);
    if (!first) {
      ADD_FAILURE() << first.error().chain();
      return;
    }
    auto second = portal_capture(2, b, tokens);
    if (!second) {
      ADD_FAILURE() << second.error().chain();
      return;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    EXPECT_TRUE(first->stop());
    EXPECT_TRUE(second->stop());
    expect_picture(a->copy(), velto_testing::kWaylandOutputs[0], kLeftColour, seconds);
    expect_picture(b->copy(), velto_testing::kWaylandOutputs[1], kRightColour, seconds);
    EXPECT_EQ(a->ended.size() + b->ended.size(), 0u);
  };

  velto_testing::set_chooser_answers({"HEADLESS-1", "HEADLESS-2"});
  run_both(3);
  auto calls = velto_testing::chooser_calls();
  ASSERT_EQ(calls.size(), calls_before + 2);
  EXPECT_EQ(calls[calls_before], "HEADLESS-1");
  EXPECT_EQ(calls[calls_before + 1], "HEADLESS-2");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(grants_text(file).find("\"monitor:HEADLESS-1\""), std::string::npos);
  EXPECT_NE(grants_text(file).find("\"monitor:HEADLESS-2\""), std::string::npos);

  // Any chooser call from here on would be refused.
  velto_testing::set_chooser_answers({});
  run_both(2);
  EXPECT_EQ(velto_testing::chooser_calls().size(), calls_before + 2);

  // A grant the portal does not know: the chooser is asked once more, and the user is told.
  RestoreTokens(file).put("monitor:HEADLESS-1", "00000000-0000-4000-8000-000000000000");
  velto_testing::set_chooser_answers({});
  {
    auto tokens = std::make_shared<RestoreTokens>(file);
    auto a = std::make_shared<PortalRecord>();
    // The stale grant's chooser refuses; the second ask is refused too.
    auto refused = portal_capture(1, a, tokens);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().chain().find("screen sharing of HEADLESS-1 was not granted"), std::string::npos)
        << refused.error().chain();
    EXPECT_EQ(tokens->asked_again(), std::vector<std::string>{"HEADLESS-1"});
    EXPECT_EQ(velto_testing::chooser_calls().size(), calls_before + 4);
    EXPECT_EQ(tokens->get("monitor:HEADLESS-1"), std::nullopt);
  }
}

TEST(WaylandCapture, AMonitorOtherThanTheOneAskedForIsNotRecordedUnderIt) {
  VELTO_REQUIRE_WAYLAND_DESKTOP();
  velto_testing::TempDir dir;
  auto tokens = std::make_shared<RestoreTokens>(dir / "screencast-grants.json");
  velto_testing::set_chooser_answers({"HEADLESS-2"});
  auto record = std::make_shared<PortalRecord>();
  auto running = portal_capture(1, record, tokens);
  ASSERT_FALSE(running);
  EXPECT_NE(running.error().chain().find("the desktop shared HEADLESS-2 when HEADLESS-1 was asked for"),
            std::string::npos)
      << running.error().chain();
  // The grant is the picked output's: recording it next needs no chooser.
  EXPECT_TRUE(tokens->get("monitor:HEADLESS-2"));
  EXPECT_FALSE(tokens->get("monitor:HEADLESS-1"));
}

TEST(WaylandCapture, AStillOutputIsHandedAgainOnceASecond) {
  VELTO_REQUIRE_WAYLAND_DESKTOP();
  velto_testing::TempDir dir;
  auto tokens = std::make_shared<RestoreTokens>(dir / "screencast-grants.json");
  velto_testing::set_chooser_answers({"HEADLESS-2"});
  auto record = std::make_shared<PortalRecord>();
  auto running = portal_capture(2, record, tokens);
  ASSERT_TRUE(running) << running.error().chain();
  std::this_thread::sleep_for(3500ms);
  EXPECT_TRUE(running->stop());
  const auto frames = record->copy();
  // Nothing draws on HEADLESS-2: its first frame, then the same picture once a second.
  EXPECT_GE(frames.size(), 3u);
  EXPECT_LE(frames.size(), 6u);
  for (std::size_t i = 1; i < frames.size(); ++i) {
    const double gap = static_cast<double>(frames[i].timestamp - frames[i - 1].timestamp) / 1e7;
    EXPECT_GT(gap, 0.9);
    EXPECT_LT(gap, 1.3);
  }
}

TEST(WaylandCapture, AScreenCastTheDesktopClosesEndsTheCaptureAsEnded) {
  VELTO_REQUIRE_WAYLAND_DESKTOP();
  WaylandTestClient left(VELTO_WAYLAND_TEST_CLIENT, "HEADLESS-1", kLeftColour);
  velto_testing::TempDir dir;
  auto tokens = std::make_shared<RestoreTokens>(dir / "screencast-grants.json");
  velto_testing::set_chooser_answers({"HEADLESS-1"});
  auto record = std::make_shared<PortalRecord>();
  auto running = portal_capture(1, record, tokens);
  ASSERT_TRUE(running) << running.error().chain();
  std::this_thread::sleep_for(1s);
  ASSERT_GE(velto_testing::close_portal_sessions(), 1);
  EXPECT_TRUE(running->wait_ended(5s));
  {
    std::lock_guard lock(record->mutex);
    EXPECT_EQ(record->closed, 0);
    ASSERT_EQ(record->ended.size(), 1u);
    EXPECT_FALSE(record->ended[0].empty());
    EXPECT_FALSE(record->frames.empty());
  }
  EXPECT_TRUE(running->stop());
}

}  // namespace
