#include "rehook/watch_lists.hpp"

#include <gtest/gtest.h>

#include "qz_recorder/index_writer.hpp"
#include "rehook/events.hpp"
#include "velto_json/writer.hpp"
#include "velto_testing/temp_dir.hpp"

namespace {

namespace rehook = app::rehook;
using capture_layer::MonitorInfo;
using capture_layer::WindowInfo;

TEST(WatchLists, WindowTargetsOnlyForParsedLiveWindows) {
  const std::vector<WindowInfo> live = {{"Chart", "trader", 5}, {"Orders", "trader", -5}, {"Big", "x", 42}};
  const std::vector<std::string> started = {
      "window:+5", "window:-5", "window:",  "window:-", "window:5x", "window:99999999999999999999",
      "window:77", "monitor-1", "window:42"};
  const auto targets = rehook::build_window_targets(started, live);
  ASSERT_EQ(targets.size(), 3u);
  EXPECT_EQ(targets[0],
            (rehook::WindowTarget{"window:+5", "Chart", "trader", "Chart", rehook::TargetActive{}, 5, 0}));
  EXPECT_EQ(targets[1].hwnd, -5);
  EXPECT_EQ(targets[1].label, "Orders");
  EXPECT_EQ(targets[2].source_id, "window:42");
}

TEST(WatchLists, EveryMonitorIdGetsAnEntry) {
  const std::vector<MonitorInfo> live = {{"MON-A", "randr-monitor:MON-A", 1}, {"MON-B", std::nullopt, 2}};
  const std::vector<std::string> started = {"monitor-1", "monitor-+2", "monitor-3", "monitor--1", "window:1"};
  const auto watch = rehook::build_monitor_watch(started, live);
  ASSERT_EQ(watch.size(), 3u);
  EXPECT_EQ(watch[0], (rehook::MonitorWatch{"monitor-1", "MON-A", "randr-monitor:MON-A", 1, 0, false}));
  EXPECT_EQ(watch[1], (rehook::MonitorWatch{"monitor-+2", "MON-B", std::nullopt, 2, 0, false}));
  EXPECT_EQ(watch[2], (rehook::MonitorWatch{"monitor-3", "Monitor 3", std::nullopt, 3, 0, false}));
}

TEST(WatchLists, MarkingLostKeepsTheFirstInstant) {
  const auto lists = rehook::new_watch_lists();
  const std::vector<WindowInfo> live = {{"Chart", "trader", 5}, {"Orders", "trader", 6}};
  const std::vector<std::string> started = {"window:5", "window:6", "monitor-1"};
  rehook::set_window_targets(lists, rehook::build_window_targets(started, live));
  rehook::set_monitor_watch(lists, rehook::build_monitor_watch(started, {}));
  auto targets = rehook::window_targets(lists);
  targets[1].state = rehook::TargetRemoved{};
  rehook::set_window_targets(lists, targets);

  const auto t1 = velto_time::Instant::from_unix_nanos(1'000'000'000);
  const auto t2 = velto_time::Instant::from_unix_nanos(2'000'000'000);
  const std::vector<std::string> lost = {"window:5", "window:6", "monitor-1"};
  rehook::mark_lost(lists, lost, t1);
  rehook::mark_lost(lists, lost, t2);
  targets = rehook::window_targets(lists);
  EXPECT_EQ(targets[0].state, rehook::TargetState(rehook::TargetLost{t1}));
  EXPECT_EQ(targets[1].state, rehook::TargetState(rehook::TargetRemoved{}));
  EXPECT_TRUE(rehook::monitor_watch(lists)[0].lost);
  EXPECT_EQ(rehook::monitor_watch(lists)[0].misses, 0u);
}

TEST(WatchLists, NextSegmentNumberFollowsTheHighestIndexedSeq) {
  velto_testing::TempDir dir;
  const auto index = dir / "src" / "index.jsonl";
  EXPECT_EQ(rehook::next_segment_number(index), 0u);
  auto writer = qz_recorder::pipeline::open_index_writer(index);
  ASSERT_TRUE(writer);
  EXPECT_EQ(rehook::next_segment_number(index), 0u);  // empty
  const auto t = velto_time::Instant::from_unix_nanos(0);
  for (std::uint64_t seq : {0, 1, 7})
    ASSERT_TRUE(qz_recorder::pipeline::append_index_line(*writer, {seq, dir / "seg", t, t}));
  EXPECT_EQ(rehook::next_segment_number(index), 8u);
}

TEST(RecordingEvents, PayloadsKeepTheirKeyOrder) {
  using velto_json::to_string;
  EXPECT_EQ(
      to_string(rehook::to_json(rehook::WarningPayload{"source-lost", "Not recording — nothing to mark."})),
      R"({"kind":"source-lost","detail":"Not recording — nothing to mark."})");
  EXPECT_EQ(to_string(rehook::to_json(rehook::WarningClearedPayload{"source-stalled"})),
            R"({"kind":"source-stalled"})");
  EXPECT_EQ(to_string(rehook::to_json(rehook::SourceEventPayload{"monitor-1", "MON-A"})),
            R"({"source_id":"monitor-1","label":"MON-A"})");
  EXPECT_EQ(to_string(rehook::to_json(rehook::AutoResumeResult{{{"window:5", "Chart", "window"}}, {}})),
            R"({"resumed":[{"id":"window:5","label":"Chart","kind":"window"}],"skipped":[]})");
  EXPECT_EQ(to_string(rehook::to_json(rehook::AutoResumeResult{{}, {"Left", "Right"}})),
            R"({"resumed":[],"skipped":["Left","Right"]})");

  std::vector<std::string> sent;
  const rehook::EventSink sink = [&](std::string_view event,
                                     const velto_json::Value& payload) -> velto_base::Status {
    sent.push_back(std::string(event) + " " + to_string(payload));
    return velto_base::fail("no window");  // ignored
  };
  rehook::emit_source_event(sink, rehook::kSourceDown, "audio-mic", "Microphone");
  rehook::emit_warning(sink, "disk-low", "x");
  rehook::emit_warning({}, "disk-low", "nobody listens");
  EXPECT_EQ(sent, (std::vector<std::string>{
                      R"(recording://source-down {"source_id":"audio-mic","label":"Microphone"})",
                      R"(recording://warning {"kind":"disk-low","detail":"x"})"}));
}

}  // namespace
