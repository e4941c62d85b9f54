#include "health/health.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "fakes/shell_fakes.hpp"
#include "health/subscriber.hpp"

namespace {
namespace health = app::health;
using health::HealthAction;
using health::HealthEvent;
using health::Notice;
using health::Status;
using health::TrayMark;
using namespace std::chrono_literals;

// The monotonic clock of a test: seconds after an arbitrary start.
health::MonoInstant at(double secs) {
  return health::MonoInstant(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(1000.0 + secs)));
}

const Notice kLost{"Velto stopped recording",
                   "Recording stopped unexpectedly. Restart it from the Record tab."};
const Notice kTrade{"Trade not captured",
                    "A trade just closed with no recording running — footage was not captured."};
Notice disk(const std::string& mb) {
  return {"Recording disk is low",
          mb + " MB free on the recording disk. Velto prunes old footage automatically, but check space."};
}
const Status kIdle{"Velto — Idle", TrayMark::Plain};
Status recording(const std::string& text) {
  return {"Velto — Recording · " + text, TrayMark::Recording};
}
Status alert(const std::string& reason) {
  return {"Velto — ALERT: " + reason, TrayMark::Alert};
}

// Each case: events in order, and what the last one asks for.
TEST(HealthCompose, EventSequences) {
  struct Case {
    const char* name;
    std::vector<HealthEvent> events;
    std::vector<HealthAction> last;
  } cases[] = {
      {"one source", {health::RecordingStarted{1}}, {recording("1 source")}},
      {"three sources", {health::RecordingStarted{3}}, {recording("3 sources")}},
      {"no source", {health::RecordingStarted{0}}, {recording("0 sources")}},
      {"a stop without alert", {health::RecordingStarted{2}, health::RecordingStopped{}}, {kIdle}},
      {"a loss", {health::RecordingStarted{2}, health::RecordingLost{}}, {kLost, alert(health::kAlertLost)}},
      {"a second loss without a start",
       {health::RecordingLost{}, health::RecordingLost{}},
       {alert(health::kAlertLost)}},
      {"a loss after a new start",
       {health::RecordingLost{}, health::RecordingStarted{1}, health::RecordingLost{}},
       {kLost, alert(health::kAlertLost)}},
      {"a stop keeps the alert",
       {health::RecordingStarted{1}, health::DiskLow{1}, health::RecordingStopped{}},
       {alert(health::kAlertDiskLow)}},
      {"an alert while recording",
       {health::RecordingStarted{2}, health::TradeWithoutFootage{at(0)}},
       {kTrade, alert(health::kAlertNoFootage)}},
      {"focus clears the alert and shows the recording again",
       {health::RecordingStarted{2}, health::TradeWithoutFootage{at(0)}, health::Refresh{}},
       {recording("2 sources")}},
      {"a start clears the alert",
       {health::RecordingLost{}, health::RecordingStarted{1}},
       {recording("1 source")}},
      {"trades 30 s apart",
       {health::TradeWithoutFootage{at(0)}, health::TradeWithoutFootage{at(30)}},
       {alert(health::kAlertNoFootage)}},
      {"trades 61 s apart",
       {health::TradeWithoutFootage{at(0)}, health::TradeWithoutFootage{at(61)}},
       {kTrade, alert(health::kAlertNoFootage)}},
      {"trades exactly 60 s apart",
       {health::TradeWithoutFootage{at(0)}, health::TradeWithoutFootage{at(60)}},
       {alert(health::kAlertNoFootage)}},
      {"a trade before the mark counts as no time",
       {health::TradeWithoutFootage{at(100)}, health::TradeWithoutFootage{at(0)}},
       {alert(health::kAlertNoFootage)}},
      {"the gap runs from the last notice, not the last trade",
       {health::TradeWithoutFootage{at(0)}, health::TradeWithoutFootage{at(50)},
        health::TradeWithoutFootage{at(61)}},
       {kTrade, alert(health::kAlertNoFootage)}},
      {"150 MB free", {health::DiskLow{157'286'400}}, {disk("150"), alert(health::kAlertDiskLow)}},
      {"under one MB", {health::DiskLow{1'048'575}}, {disk("0"), alert(health::kAlertDiskLow)}},
      {"a second disk event sets the alert again without a notice",
       {health::DiskLow{157'286'400}, health::Refresh{}, health::RecordingStarted{1}, health::DiskLow{5}},
       {alert(health::kAlertDiskLow)}},
      {"a refresh while idle", {health::Refresh{}}, {kIdle}},
  };
  for (const auto& c : cases) {
    health::HealthState state;
    std::vector<HealthAction> got;
    for (const auto& e : c.events)
      got = health::compose(state, e);
    EXPECT_EQ(got, c.last) << c.name;
  }
}

TEST(HealthCompose, TheTradeMarkMovesOnlyWithANotice) {
  health::HealthState state;
  health::compose(state, health::TradeWithoutFootage{at(0)});
  health::compose(state, health::TradeWithoutFootage{at(59)});
  EXPECT_EQ(state.last_trade_notice, at(0));
  health::compose(state, health::TradeWithoutFootage{at(60.5)});
  EXPECT_EQ(state.last_trade_notice, at(60.5));
  EXPECT_FALSE(state.recording);
  EXPECT_EQ(state.sources, 0u);
}

std::vector<std::uint8_t> plain(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < px.size(); ++i)
    px[i] = static_cast<std::uint8_t>(i % 251);
  return px;
}

// Exactly the pixels of the disc change, to the colour; every other pixel stays.
void expect_disc(std::uint32_t w, std::uint32_t h, std::int64_t r, std::int64_t cx, std::int64_t cy) {
  const auto before = plain(w, h);
  const auto after = health::paint_dot(before, w, h, health::kRed);
  ASSERT_EQ(after.size(), before.size());
  std::size_t painted = 0;
  for (std::int64_t y = 0; y < h; ++y) {
    for (std::int64_t x = 0; x < w; ++x) {
      const auto at = static_cast<std::size_t>((y * w + x) * 4);
      const bool inside = (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
      const std::vector<std::uint8_t> px(after.begin() + at, after.begin() + at + 4);
      if (inside) {
        ++painted;
        EXPECT_EQ(px, (std::vector<std::uint8_t>{0xE5, 0x48, 0x4D, 0xFF})) << x << "," << y;
      } else {
        EXPECT_EQ(px, std::vector<std::uint8_t>(before.begin() + at, before.begin() + at + 4))
            << x << "," << y;
      }
    }
  }
  EXPECT_GT(painted, 0u);
}

TEST(HealthDot, ADiscTouchingTheBottomRightCorner) {
  expect_disc(32, 32, 8, 23, 23);
  expect_disc(16, 32, 4, 11, 27);
  expect_disc(3, 3, 0, 2, 2);  // radius 0: the corner pixel alone
}

TEST(HealthDot, AShortBufferComesBackUnchanged) {
  const auto px = plain(32, 31);
  EXPECT_EQ(health::paint_dot(px, 32, 32, health::kAmber), px);
}

TEST(HealthDot, TheMarksOfTheTrayIcon) {
  const shell::icon::Image icon{32, 32, plain(32, 32)};
  EXPECT_EQ(health::marked_icon(icon, TrayMark::Plain), icon);
  EXPECT_EQ(health::marked_icon(icon, TrayMark::Recording).rgba,
            health::paint_dot(icon.rgba, 32, 32, health::kRed));
  EXPECT_EQ(health::marked_icon(icon, TrayMark::Alert).rgba,
            health::paint_dot(icon.rgba, 32, 32, health::kAmber));
}

// A tick's view with fakes: what the notices, the flag hook and the tray saw, in order.
struct TickRig {
  health::HealthCell cell;
  std::vector<std::string> calls;
  std::shared_ptr<shell::testing::FakeTray> tray =
      std::make_shared<shell::testing::FakeTray>(shell::tray::TrayConfig{});
  shell::icon::Image icon{32, 32, plain(32, 32)};
  bool with_tray = true;

  health::TickPort port() {
    health::TickPort p;
    p.health = &cell;
    p.recording_changed = [this](bool r) { calls.push_back(r ? "recording true" : "recording false"); };
    p.notify = [this](const std::string& title, const std::string&) { calls.push_back("notice " + title); };
    p.tray = [this]() -> std::shared_ptr<shell::tray::Tray> {
      calls.push_back("tray");
      return with_tray ? tray : nullptr;
    };
    p.icon = &icon;
    return p;
  }
};

TEST(HealthTick, TheRecordingFlagHookRunsOnAChangeOnlyAndBeforeTheTray) {
  struct Step {
    HealthEvent event;
    std::vector<std::string> calls;
  };
  const std::vector<Step> steps = {
      {health::RecordingStarted{2}, {"recording true", "tray"}},
      {health::RecordingStarted{3}, {"tray"}},
      {health::DiskLow{1}, {"notice Recording disk is low", "tray"}},
      {health::TradeWithoutFootage{at(0)}, {"notice Trade not captured", "tray"}},
      {health::Refresh{}, {"tray"}},
      {health::RecordingStopped{}, {"recording false", "tray"}},
      {health::RecordingStopped{}, {"tray"}},
      {health::RecordingStarted{1}, {"recording true", "tray"}},
      {health::RecordingLost{}, {"recording false", "notice Velto stopped recording", "tray"}},
  };
  TickRig rig;
  const auto port = rig.port();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    rig.calls.clear();
    health::tick(port, steps[i].event);
    EXPECT_EQ(rig.calls, steps[i].calls) << "step " << i;
  }
}

TEST(HealthTick, TheTrayGetsTheMarkedIconThenTheTooltip) {
  TickRig rig;
  const auto port = rig.port();
  health::tick(port, health::RecordingStarted{2});
  health::tick(port, health::DiskLow{1});
  health::tick(port, health::RecordingStopped{});
  health::tick(port, health::Refresh{});
  EXPECT_EQ(rig.tray->tooltips, (std::vector<std::optional<std::string>>{
                                    "Velto — Recording · 2 sources", "Velto — ALERT: recording disk is low",
                                    "Velto — ALERT: recording disk is low", "Velto — Idle"}));
  ASSERT_EQ(rig.tray->icons.size(), 4u);
  EXPECT_EQ(rig.tray->icons[0], health::marked_icon(rig.icon, TrayMark::Recording));
  EXPECT_EQ(rig.tray->icons[1], health::marked_icon(rig.icon, TrayMark::Alert));
  EXPECT_EQ(rig.tray->icons[2], health::marked_icon(rig.icon, TrayMark::Alert));
  EXPECT_EQ(rig.tray->icons[3], rig.icon);
}

TEST(HealthTick, WithoutATrayTheStateStillChanges) {
  TickRig rig;
  rig.with_tray = false;
  health::tick(rig.port(), health::RecordingLost{});
  EXPECT_EQ(rig.calls, (std::vector<std::string>{"notice Velto stopped recording", "tray"}));
  EXPECT_EQ(rig.cell.state.alert, std::optional<std::string>(health::kAlertLost));
  EXPECT_TRUE(rig.tray->tooltips.empty());
}

TEST(HealthSubscriber, EachReceiveByItsKind) {
  using Got = std::expected<qz_core::notify::ClipStatusEvent, velto_base::RecvError>;
  using Kind = velto_base::RecvError::Kind;
  struct Case {
    Got got;
    bool goes_on;
    std::size_t ticks;
  } cases[] = {
      {qz_core::notify::ClipStatusEvent{"t1", "no_footage"}, true, 1},
      {qz_core::notify::ClipStatusEvent{"t1", "ready"}, true, 0},
      {qz_core::notify::ClipStatusEvent{"t1", "failed"}, true, 0},
      {qz_core::notify::ClipStatusEvent{"t1", "No_footage"}, true, 0},
      {std::unexpected(velto_base::RecvError{Kind::Lagged, 7}), true, 0},
      {std::unexpected(velto_base::RecvError{Kind::Empty}), true, 0},
      {std::unexpected(velto_base::RecvError{Kind::Closed}), false, 0},
  };
  for (const auto& c : cases) {
    std::vector<HealthEvent> ticks;
    EXPECT_EQ(health::on_clip_status(
                  c.got, [&](const HealthEvent& e) { ticks.push_back(e); }, at(5)),
              c.goes_on);
    ASSERT_EQ(ticks.size(), c.ticks);
    if (!ticks.empty()) {
      ASSERT_TRUE(std::holds_alternative<health::TradeWithoutFootage>(ticks[0]));
      EXPECT_EQ(std::get<health::TradeWithoutFootage>(ticks[0]).at, at(5));
    }
  }
}

// On the process's real channel: nothing published before the task first runs is seen, every
// "no_footage" after it ticks, and the stop flag ends the task.
TEST(HealthSubscriber, SubscribesOnItsFirstRunAndEndsOnTheStopFlag) {
  boost::asio::io_context io;
  std::vector<HealthEvent> ticks;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  health::spawn_clip_status_subscriber(
      io.get_executor(), [&](const HealthEvent& e) { ticks.push_back(e); }, stop, 5ms);
  qz_core::notify::publish_clip_status("before", "no_footage");
  io.run_for(20ms);
  EXPECT_TRUE(ticks.empty());
  qz_core::notify::publish_clip_status("t1", "no_footage");
  qz_core::notify::publish_clip_status("t2", "ready");
  qz_core::notify::publish_clip_status("t3", "no_footage");
  io.run_for(50ms);
  EXPECT_EQ(ticks.size(), 2u);
  stop->store(true);
  io.restart();
  io.run_for(1s);
  EXPECT_TRUE(io.stopped()) << "the task ended";
  qz_core::notify::publish_clip_status("t4", "no_footage");
  EXPECT_EQ(ticks.size(), 2u);
}

}  // namespace
