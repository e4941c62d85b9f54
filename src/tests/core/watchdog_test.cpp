#include "watchdog/watchdog.hpp"

#include "watchdog/audio_watch.hpp"
#include "watchdog/monitor_watch.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qz_core/footage/index.hpp"
#include "qz_recorder/footage_layout.hpp"
#include "qz_recorder/index_writer.hpp"
#include "velto_json/writer.hpp"
#include "velto_testing/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
namespace watchdog = app::watchdog;
namespace rehook = app::rehook;
using app::recorder::SourceStatus;
using capture_layer::WindowInfo;
using velto_time::Instant;

Instant at_secs(double secs) {
  return Instant::from_unix_nanos(static_cast<std::int64_t>(secs * 1e9) + 1'700'000'000'000'000'000);
}

// Windows that tests open, close and minimize.
class ScriptedWindows final : public capture_layer::Displays {
 public:
  std::vector<WindowInfo> windows;
  std::set<std::int64_t> minimized;
  std::vector<capture_layer::MonitorInfo> monitors;

  velto_base::Result<std::vector<capture_layer::MonitorInfo>> list_monitors() override { return monitors; }
  velto_base::Result<capture_layer::MonitorTarget> monitor_target(std::uint64_t) override {
    return velto_base::fail(capture_layer::monitor_error(capture_layer::MonitorErrorKind::NotFound));
  }
  velto_base::Result<std::vector<WindowInfo>> list_windows() override { return windows; }
  std::optional<capture_layer::WindowExtent> window_extent(std::int64_t hwnd) override {
    for (const auto& w : windows)
      if (w.hwnd == hwnd) return capture_layer::WindowExtent{800, 600};
    return std::nullopt;
  }
  bool is_minimized(std::int64_t hwnd) override { return minimized.contains(hwnd); }
};

// A recording in virtual time: the recorder's statuses set by hand, index files whose times the
// test sets, and every event sent.
struct WatchdogRig {
  velto_testing::TempDir dir;
  std::shared_ptr<ScriptedWindows> displays = std::make_shared<ScriptedWindows>();
  std::vector<std::string> events;  // "event payload"
  std::vector<std::tuple<std::string, std::int64_t, std::uint64_t>> relaunches;
  std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> monitor_launches;
  bool relaunch_fails = false;
  std::optional<bool> auto_rehook = true;  // nullopt: the settings cannot be read
  qz_core::settings::Settings settings;
  int stopped_ticks = 0;
  // The sound system and the audio launches.
  std::optional<std::string> render = "sink-a";
  bool mic_there = false;
  std::vector<std::optional<std::string>> mic_asked;
  std::vector<std::pair<std::string, std::uint64_t>> audio_launches;
  // The starts of recording and the health ticks of the auto-start.
  std::vector<std::vector<std::string>> starts;
  std::optional<std::string> start_failure;
  std::vector<std::size_t> resumed_ticks;
  Instant now = at_secs(0);
  watchdog::WatchdogState state;

  WatchdogRig() {
    watchdog::WatchdogEnv env;
    env.ctx.core.recorder = std::make_shared<app::recorder::SharedRecorder>();
    env.ctx.core.recorder->recorder.config = app::recorder::recorder_config_new(dir.path());
    env.ctx.core.clip_timing = std::make_shared<qz_core::clip::SharedClipTiming>();
    env.ctx.events = [this](std::string_view event, const velto_json::Value& payload) -> velto_base::Status {
      std::string out(event);
      out += ' ';
      velto_json::write_value(out, payload);
      events.push_back(out);
      return {};
    };
    env.now = [this] { return now; };
    env.load_settings = [this]() -> velto_base::Result<qz_core::settings::Settings> {
      if (!auto_rehook) return velto_base::fail("settings unreadable");
      qz_core::settings::Settings s = settings;
      s.auto_rehook_enabled = *auto_rehook;
      return s;
    };
    env.default_render_id = [this] { return render; };
    env.device_available = [this](const std::optional<std::string>& id) {
      mic_asked.push_back(id);
      return mic_there;
    };
    env.launch_audio = [this](const app::recorder::RecorderConfig&, const std::string& id,
                              std::uint64_t seq) -> velto_base::Result<app::recorder::CaptureHandle> {
      audio_launches.emplace_back(id, seq);
      if (relaunch_fails) return velto_base::fail("audio device refused");
      return app::recorder::video_handle(std::nullopt);
    };
    // As the start command: disarms first, then records the ids or fails.
    env.start_sources =
        [this](const app::commands::RecordingContext& c,
               std::span<const std::string> ids) -> velto_base::Result<std::vector<std::string>> {
      c.auto_start_armed->store(false);
      starts.emplace_back(ids.begin(), ids.end());
      if (start_failure) return velto_base::fail(*start_failure);
      for (const auto& id : ids)
        recorder().statuses[id] = SourceStatus::Running;
      return std::vector<std::string>(ids.begin(), ids.end());
    };
    env.auto_resumed = [this](std::size_t n) { resumed_ticks.push_back(n); };
    env.launch_window = [this](const app::recorder::RecorderConfig&, const std::string& id, std::int64_t hwnd,
                               std::uint64_t seq) -> velto_base::Result<app::recorder::CaptureHandle> {
      relaunches.emplace_back(id, hwnd, seq);
      if (relaunch_fails) return velto_base::fail("window capture refused");
      return app::recorder::video_handle(std::nullopt);
    };
    env.recording_stopped = [this] { ++stopped_ticks; };
    env.launch_monitor = [this](const app::recorder::RecorderConfig&, const std::string& id,
                                std::uint64_t index,
                                std::uint64_t seq) -> velto_base::Result<app::recorder::CaptureHandle> {
      monitor_launches.emplace_back(id, index, seq);
      if (relaunch_fails) return velto_base::fail("monitor capture refused");
      return app::recorder::video_handle(std::nullopt);
    };
    state = watchdog::watchdog_state_new(std::move(env));
    state.displays = displays;
  }

  app::commands::RecordingContext& ctx() { return state.env.ctx; }
  app::recorder::Recorder& recorder() { return ctx().core.recorder->recorder; }

  std::filesystem::path index_of(const std::string& id) {
    const auto layout = qz_recorder::pipeline::session_layout(dir.path(), recorder().config.session_id);
    return qz_recorder::pipeline::index_path(layout, id);
  }

  // Records the ids, with their live index files (written at `written` when given).
  void record(const std::vector<std::string>& ids) {
    std::vector<qz_core::footage::SessionSource> live;
    for (const auto& id : ids) {
      recorder().statuses[id] = SourceStatus::Running;
      live.push_back({id, index_of(id)});
    }
    ctx().live->replace(live);
  }
  // Appends segments `seqs` to the source's index, then dates the file at `written`.
  void write_index(const std::string& id, double written, std::initializer_list<std::uint64_t> seqs = {}) {
    const auto path = index_of(id);
    std::filesystem::create_directories(path.parent_path());
    {
      auto writer = qz_recorder::pipeline::open_index_writer(path);
      ASSERT_TRUE(writer);
      for (auto seq : seqs)
        ASSERT_TRUE(qz_recorder::pipeline::append_index_line(
            *writer, {seq, path.parent_path() / "seg", at_secs(0), at_secs(4)}));
    }
    std::filesystem::last_write_time(
        path,
        std::chrono::file_clock::from_sys(
            std::chrono::time_point_cast<std::chrono::system_clock::duration>(at_secs(written).to_sys())));
  }
  void add_window(const std::string& id, std::int64_t hwnd, const std::string& title) {
    displays->windows.push_back({title, "trader", hwnd, 800, 600});
    auto targets = rehook::window_targets(ctx().watch);
    targets.push_back({id, title, "trader", title, rehook::TargetActive{}, hwnd, 0});
    rehook::set_window_targets(ctx().watch, targets);
  }
  void close_window(std::int64_t hwnd) {
    std::erase_if(displays->windows, [&](const WindowInfo& w) { return w.hwnd == hwnd; });
  }
  // Runs a cycle `secs` later and answers the events it sent.
  std::vector<std::string> cycle(double secs = 2) {
    now = now.plus(std::chrono::nanoseconds(static_cast<std::int64_t>(secs * 1e9)));
    events.clear();
    watchdog::run_cycle(state);
    return events;
  }
};

using Events = std::vector<std::string>;

const std::string kStalledText =
    "Recording may have stopped — no footage has been written recently. Check disk space and that your "
    "captured "
    "screens are still present. Footage up to this point is saved.";

std::string minimized_text(const std::string& who) {
  return "Not recording while minimized — Windows can't capture a minimized window. Restore " + who +
         " to resume. Footage up to this point is saved.";
}

TEST(StallParts, LimitAndStrictComparison) {
  EXPECT_EQ(watchdog::stall_limit(4), std::chrono::seconds(16));
  EXPECT_EQ(watchdog::stall_limit(0), std::chrono::seconds(7));
  EXPECT_EQ(watchdog::stall_limit(-3), std::chrono::seconds(7));
  const std::vector<watchdog::WriteTime> times = {
      {"a", at_secs(0)}, {"b", at_secs(0.5)}, {"c", at_secs(20)}, {"d", at_secs(30)}};
  EXPECT_EQ(watchdog::stalled_source_ids(times, at_secs(16.5), std::chrono::seconds(16)),
            (std::vector<std::string>{"a"}));  // b is exactly 16 s old, c and d lie in the future
}

TEST(StallParts, WarningTexts) {
  EXPECT_EQ(watchdog::stall_warning_text(true, {}), kStalledText);
  const std::vector<std::vector<std::string>> labels = {{}, {"A"}, {"A", "B"}, {"A", "B", "C"}};
  const std::vector<std::string> who = {"the window", "A", "A and B", "3 windows"};
  for (std::size_t i = 0; i < labels.size(); ++i)
    EXPECT_EQ(watchdog::stall_warning_text(false, labels[i]), minimized_text(who[i])) << i;
}

TEST(StallParts, ClassificationByFirstTarget) {
  ScriptedWindows displays;
  displays.minimized = {1, 2};
  const std::vector<rehook::WindowTarget> targets = {
      {"window:1", "Chart", "p", "Chart", rehook::TargetActive{}, 1, 0},
      {"window:2", "Orders", "p", "Orders", rehook::TargetLost{at_secs(0)}, 2, 0},
      {"window:3", "DOM", "p", "DOM", rehook::TargetActive{}, 3, 0},
      {"window:1", "Second", "p", "Second", rehook::TargetActive{}, 3, 0},
  };
  const std::vector<std::string> stalled = {"window:1", "window:2", "window:3", "monitor-1"};
  const auto c = watchdog::minimized_sources(stalled, targets, displays);
  using M = watchdog::StallMark;
  EXPECT_EQ(c.marks, (std::vector<M>{M::MinimizedWindow, M::WindowNotMinimized, M::WindowNotMinimized,
                                     M::NotAWindow}));
  EXPECT_EQ(c.labels, (std::vector<std::string>{"Chart"}));
}

TEST(Watchdog, NoIndexYetRaisesNothing) {
  WatchdogRig rig;
  rig.record({"monitor-1"});
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(rig.cycle(), Events{});
  EXPECT_EQ(rig.state.stalled_cycles, 0u);
}

TEST(Watchdog, StallRaisedInTheSecondCycleOnceAndClearedWhenWritesResume) {
  WatchdogRig rig;
  rig.record({"monitor-1"});
  rig.write_index("monitor-1", 0);
  EXPECT_EQ(rig.cycle(16), Events{});   // exactly the limit
  EXPECT_EQ(rig.cycle(0.5), Events{});  // first stalled cycle
  const Events stalled = {R"(recording://warning {"kind":"source-stalled","detail":")" + kStalledText +
                          "\"}"};
  EXPECT_EQ(rig.cycle(), stalled);
  EXPECT_EQ(rig.cycle(), Events{});
  rig.write_index("monitor-1", 19);
  EXPECT_EQ(rig.cycle(), (Events{R"(recording://warning-cleared {"kind":"source-stalled"})"}));
  EXPECT_FALSE(rig.state.stall_warning);
  EXPECT_EQ(rig.state.stalled_cycles, 0u);
}

TEST(Watchdog, MinimizedWindowsWarnAtOnceThenARealStallReplacesIt) {
  WatchdogRig rig;
  rig.record({"window:1", "window:2", "monitor-1"});
  rig.add_window("window:1", 1, "A");
  rig.add_window("window:2", 2, "B");
  rig.displays->minimized = {1, 2};
  rig.write_index("window:1", 0);
  rig.write_index("window:2", 0);
  rig.write_index("monitor-1", 30);
  const Events minimized = {R"(recording://warning {"kind":"source-minimized","detail":")" +
                            minimized_text("A and B") + "\"}"};
  EXPECT_EQ(rig.cycle(20), minimized);
  EXPECT_EQ(rig.cycle(), Events{});

  // The monitor stops writing too: one cycle of grace, then the minimized warning is replaced.
  rig.now = at_secs(60);
  EXPECT_EQ(rig.cycle(), Events{});
  EXPECT_EQ(rig.cycle(),
            (Events{R"(recording://warning-cleared {"kind":"source-minimized"})",
                    R"(recording://warning {"kind":"source-stalled","detail":")" + kStalledText + "\"}"}));
  // All-minimized again changes nothing while the stalled warning shows.
  rig.write_index("monitor-1", 64);
  EXPECT_EQ(rig.cycle(), Events{});
}

TEST(Watchdog, StoppingWhileAWarningShowsResetsWithoutAnEvent) {
  WatchdogRig rig;
  int auto_starts = 0;
  rig.state.env.auto_start = [&](watchdog::WatchdogState&) { ++auto_starts; };
  rig.record({"monitor-1"});
  rig.write_index("monitor-1", 0);
  rig.cycle(20);
  ASSERT_EQ(rig.cycle().size(), 1u);
  rig.recorder().statuses["monitor-1"] = SourceStatus::Stopped;
  EXPECT_EQ(rig.cycle(), Events{});
  EXPECT_FALSE(rig.state.stall_warning);
  EXPECT_EQ(rig.state.stalled_cycles, 0u);
  EXPECT_EQ(auto_starts, 1);
}

TEST(Planner, MarksReconnectsAndGivesUp) {
  const std::vector<WindowInfo> live = {{"Chart ES", "trader", 50}, {"Chart ES", "trader", 60}};
  const std::vector<rehook::WindowTarget> targets = {
      {"window:1", "Chart", "trader", "Chart ES", rehook::TargetActive{}, 1, 2},
      {"window:2", "Chart", "trader", "Chart ES", rehook::TargetLost{at_secs(0)}, 2, 0},
      {"window:3", "Chart", "trader", "Chart ES", rehook::TargetLost{at_secs(0)}, 3, 0},
      {"window:4", "Chart", "trader", "Chart ES", rehook::TargetLost{at_secs(0)}, 4, 0},
      {"window:5", "Chart", "trader", "Chart ES", rehook::TargetLost{at_secs(-0.5)}, 5, 0},
      {"window:6", "Chart", "trader", "Chart ES", rehook::TargetRemoved{}, 6, 5},
      {"window:7", "Chart", "trader", "Chart ES", rehook::TargetActive{}, 50, 1},
  };
  // 50 is taken by an active target: the two lost ones in list order share what is left.
  const auto actions = watchdog::plan_rehook(at_secs(120), targets, live);
  const std::vector<watchdog::RehookAction> expected = {
      watchdog::MarkLost{"window:1"}, watchdog::Reconnect{"window:2", 60}, watchdog::GiveUp{"window:5"}};
  EXPECT_EQ(actions, expected);
}

TEST(Watchdog, ClosedWindowIsMarkedLostInTheSecondCycleThenReconnectedAtTheNextSeq) {
  WatchdogRig rig;
  rig.record({"window:1", "monitor-1"});
  rig.add_window("window:1", 1, "Chart ES");
  rig.write_index("window:1", 0, {0, 1});
  rig.close_window(1);
  EXPECT_EQ(rig.cycle(), Events{});
  EXPECT_EQ(rig.cycle(), (Events{R"(recording://source-down {"source_id":"window:1","label":"Chart ES"})"}));
  EXPECT_EQ(rig.recorder().statuses["window:1"], SourceStatus::Lost);

  rig.displays->windows.push_back({"chart  es - live", "trader", 9, 800, 600});
  rig.relaunch_fails = true;
  EXPECT_EQ(rig.cycle(), Events{});  // retried next cycle
  rig.relaunch_fails = false;
  EXPECT_EQ(rig.cycle(),
            (Events{R"(recording://source-restored {"source_id":"window:1","label":"Chart ES"})"}));
  ASSERT_EQ(rig.relaunches.size(), 2u);
  EXPECT_EQ(rig.relaunches[1], std::make_tuple(std::string("window:1"), std::int64_t{9}, std::uint64_t{2}));
  const auto target = rehook::window_targets(rig.ctx().watch)[0];
  EXPECT_EQ(target.hwnd, 9);
  EXPECT_EQ(target.misses, 0u);
  EXPECT_EQ(target.state, rehook::TargetState(rehook::TargetActive{}));
}

TEST(Watchdog, AWindowAwayPastTheGraceIsRemoved) {
  WatchdogRig rig;
  rig.record({"window:1", "monitor-1"});
  rig.add_window("window:1", 1, "Chart");
  rig.close_window(1);
  rig.cycle();
  rig.cycle();  // lost at 4 s
  rig.now = at_secs(124);
  EXPECT_EQ(rig.cycle(0), Events{});  // exactly 120 s
  EXPECT_EQ(rig.cycle(0.001),
            (Events{R"(recording://source-removed {"source_id":"window:1","label":"Chart"})"}));
  rig.displays->windows.push_back({"Chart", "trader", 9, 800, 600});
  EXPECT_EQ(rig.cycle(), Events{});
  EXPECT_TRUE(rig.relaunches.empty());
}

TEST(Watchdog, TheOnlySourceClosingStopsTheRecordingInTheSameCycle) {
  WatchdogRig rig;
  rig.record({"window:1"});
  rig.add_window("window:1", 1, "Chart");
  rig.close_window(1);
  rig.cycle();
  EXPECT_EQ(rig.cycle(), (Events{R"(recording://source-down {"source_id":"window:1","label":"Chart"})",
                                 "recording://stopped null"}));
  EXPECT_EQ(rig.stopped_ticks, 1);
  rig.displays->windows.push_back({"Chart", "trader", 9, 800, 600});
  EXPECT_EQ(rig.cycle(), Events{});  // nothing active: no re-hook any more
  EXPECT_TRUE(rig.relaunches.empty());
}

TEST(Watchdog, WithAutoRehookOffLostTargetsAreRemovedAndMissesNotCounted) {
  WatchdogRig rig;
  rig.auto_rehook = false;
  rig.record({"window:1", "window:2", "monitor-1"});
  rig.add_window("window:1", 1, "Chart");
  rig.add_window("window:2", 2, "Orders");
  rig.close_window(1);
  const std::vector<std::string> lost = {"window:2"};
  rehook::mark_lost(rig.ctx().watch, lost, at_secs(0));
  EXPECT_EQ(rig.cycle(), (Events{R"(recording://source-removed {"source_id":"window:2","label":"Orders"})"}));
  EXPECT_EQ(rig.cycle(), Events{});
  EXPECT_EQ(rehook::window_targets(rig.ctx().watch)[0].misses, 0u);

  // Unreadable settings count as on.
  rig.auto_rehook.reset();
  rig.cycle();
  EXPECT_EQ(rig.cycle(), (Events{R"(recording://source-down {"source_id":"window:1","label":"Chart"})"}));
}

TEST(MonitorWatch, PresenceByDevicePathElseByIndex) {
  using capture_layer::MonitorInfo;
  const std::vector<MonitorInfo> live = {{"A", "randr-monitor:A", 1}, {"B", "p", 2}, {"C", "p", 3}};
  const std::vector<std::pair<rehook::MonitorWatch, watchdog::Presence>> cases = {
      {{"monitor-1", "A", "randr-monitor:A", 2}, {true, 1}},  // followed to its new index
      {{"monitor-2", "B", "p", 2}, {}},                       // two monitors share the path
      {{"monitor-4", "D", "randr-monitor:D", 4}, {}},
      {{"monitor-3", "C", std::nullopt, 3}, {true, 3}},
      {{"monitor-5", "E", std::nullopt, 5}, {}},
  };
  for (const auto& [entry, presence] : cases)
    EXPECT_EQ(watchdog::monitor_present(entry, live), presence) << entry.source_id;
}

TEST(MonitorWatch, ADisconnectedMonitorIsLostThenFollowedToItsNewIndex) {
  WatchdogRig rig;
  rig.record({"monitor-2", "window:1"});
  rig.add_window("window:1", 1, "Chart");
  rig.displays->monitors = {{"MON-A", "randr-monitor:MON-A", 1}, {"MON-B", "randr-monitor:MON-B", 2}};
  rehook::set_monitor_watch(rig.ctx().watch, {{"monitor-2", "MON-B", "randr-monitor:MON-B", 2}});
  rig.write_index("monitor-2", 0, {0, 1, 2});
  rig.now = at_secs(1);
  EXPECT_EQ(rig.cycle(), Events{});

  rig.displays->monitors.pop_back();
  EXPECT_EQ(rig.cycle(), Events{});
  EXPECT_EQ(
      rig.cycle(),
      (Events{
          R"(recording://source-down {"source_id":"monitor-2","label":"MON-B"})",
          R"(recording://warning {"kind":"source-lost","detail":"Monitor \"MON-B\" was disconnected — )"
          R"(recording of it is paused and will resume automatically when it returns. Footage up to this )"
          R"(point is saved."})"}));
  EXPECT_EQ(rig.recorder().statuses["monitor-2"], SourceStatus::Lost);
  EXPECT_EQ(rig.cycle(), Events{});

  // Back first in the order: relaunched at index 1, retried after a failed launch.
  rig.displays->monitors.insert(rig.displays->monitors.begin(), {"MON-B", "randr-monitor:MON-B", 1});
  rig.displays->monitors[1].index = 2;
  rig.relaunch_fails = true;
  EXPECT_EQ(rig.cycle(), Events{});
  rig.relaunch_fails = false;
  EXPECT_EQ(rig.cycle(),
            (Events{R"(recording://source-restored {"source_id":"monitor-2","label":"MON-B"})"}));
  ASSERT_EQ(rig.monitor_launches.size(), 2u);
  EXPECT_EQ(rig.monitor_launches[1],
            std::make_tuple(std::string("monitor-2"), std::uint64_t{1}, std::uint64_t{3}));
  EXPECT_EQ(rig.recorder().statuses["monitor-2"], SourceStatus::Running);
  const auto entry = rehook::monitor_watch(rig.ctx().watch)[0];
  EXPECT_FALSE(entry.lost);
  EXPECT_EQ(entry.index, 2u);
}

// A monitor coming back may wait minutes in its launch (the desktop's chooser on Wayland). A stop
// meanwhile takes the recorder at once and stops what records; the capture that comes up after it
// is not kept and the monitor is not shown as restored.
TEST(MonitorWatch, AStopWhileAMonitorRelaunchWaitsTakesTheRecorderAtOnce) {
  WatchdogRig rig;
  rig.record({"monitor-1", "monitor-2"});
  rig.recorder().statuses["monitor-2"] = SourceStatus::Lost;
  rig.displays->monitors = {{"MON-A", "randr-monitor:MON-A", 1}, {"MON-B", "randr-monitor:MON-B", 2}};
  rehook::set_monitor_watch(rig.ctx().watch, {{"monitor-2", "MON-B", "randr-monitor:MON-B", 2, 0, true}});
  std::promise<void> entered;
  std::promise<void> chosen;
  auto chooser = chosen.get_future().share();
  rig.state.env.launch_monitor = [&](const app::recorder::RecorderConfig&, const std::string&, std::uint64_t,
                                     std::uint64_t) -> velto_base::Result<app::recorder::CaptureHandle> {
    entered.set_value();
    chooser.wait();
    return app::recorder::video_handle(std::nullopt);
  };
  std::thread watcher([&] { watchdog::monitor_watch_step(rig.state); });
  entered.get_future().wait();

  auto& shared = *rig.ctx().core.recorder;
  std::unique_lock lock(shared.mutex, std::defer_lock);
  const bool took = lock.try_lock_for(2s);
  EXPECT_TRUE(took) << "the stop waited for the chooser";
  chosen.set_value();
  if (!took) lock.lock();
  app::recorder::stop_all(shared.recorder);
  lock.unlock();
  watcher.join();

  EXPECT_TRUE(rig.recorder().captures.empty());
  EXPECT_EQ(rig.recorder().statuses["monitor-2"], SourceStatus::Stopped);
  EXPECT_EQ(rig.events, Events{});
}

TEST(AudioWatch, Plan) {
  using A = watchdog::AudioAction;
  using S = SourceStatus;
  struct Case {
    watchdog::AudioView view;
    std::vector<A> expected;
  };
  const std::vector<Case> cases = {
      {{S::Running, std::nullopt, "b", "a"}, {A::RehookDesktop}},
      {{S::Running, std::nullopt, "a", "a"}, {}},
      {{S::Running, std::nullopt, "b", std::nullopt}, {}},  // the first step only remembers
      {{S::Running, std::nullopt, std::nullopt, "a"}, {}},  // no default output now
      {{S::Lost, std::nullopt, "a", "a"}, {A::ReturnDesktop}},
      {{S::Lost, std::nullopt, std::nullopt, "a"}, {}},
      {{S::Lost, S::Lost, "b", "a", true}, {A::ReturnDesktop, A::ReturnMic}},
      {{S::Running, S::Lost, "b", "a", true}, {A::RehookDesktop, A::ReturnMic}},
      {{std::nullopt, S::Lost, "b", "a", false}, {}},
      {{S::Suspended, S::Running, "b", "a", true}, {}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(watchdog::plan_audio(cases[i].view), cases[i].expected) << i;
}

TEST(AudioWatch, ANewDefaultOutputMovesTheDesktopTrackFromTheSecondCycleOn) {
  WatchdogRig rig;
  rig.record({"monitor-1", "audio-desktop"});
  rig.write_index("audio-desktop", 0, {0, 1, 2});
  rig.render = "sink-b";
  EXPECT_EQ(rig.cycle(), Events{});  // remembers sink-b
  EXPECT_EQ(rig.state.remembered_default_render, "sink-b");
  rig.render = "sink-c";
  EXPECT_EQ(rig.cycle(),
            (Events{R"(recording://source-down {"source_id":"audio-desktop","label":"Desktop audio"})",
                    R"(recording://source-restored {"source_id":"audio-desktop","label":"Desktop audio"})"}));
  EXPECT_EQ(rig.audio_launches, (std::vector<std::pair<std::string, std::uint64_t>>{{"audio-desktop", 3}}));
  EXPECT_EQ(rig.recorder().statuses["audio-desktop"], SourceStatus::Running);
  EXPECT_EQ(rig.cycle(), Events{});

  // A failed relaunch leaves the track Lost; it comes back once a default output is there.
  rig.render = "sink-d";
  rig.relaunch_fails = true;
  EXPECT_EQ(rig.cycle(),
            (Events{R"(recording://source-down {"source_id":"audio-desktop","label":"Desktop audio"})"}));
  EXPECT_EQ(rig.recorder().statuses["audio-desktop"], SourceStatus::Lost);
  rig.relaunch_fails = false;
  rig.render.reset();
  EXPECT_EQ(rig.cycle(), Events{});
  rig.render = "sink-e";
  EXPECT_EQ(rig.cycle(),
            (Events{R"(recording://source-restored {"source_id":"audio-desktop","label":"Desktop audio"})"}));
  EXPECT_EQ(rig.audio_launches.size(), 3u);

  // A stopped recording forgets the output: the next recording's first cycle only remembers.
  for (auto& [id, status] : rig.recorder().statuses)
    status = SourceStatus::Stopped;
  rig.cycle();
  EXPECT_FALSE(rig.state.remembered_default_render);
  rig.record({"monitor-1", "audio-desktop"});
  rig.render = "sink-f";
  EXPECT_EQ(rig.cycle(), Events{});
}

TEST(AudioWatch, ALostMicrophoneComesBackWhenItsDeviceIsThere) {
  WatchdogRig rig;
  rig.recorder().config.mic_device_id = "usb-mic";
  rig.record({"monitor-1"});
  rig.recorder().statuses["audio-mic"] = SourceStatus::Lost;
  rig.write_index("audio-mic", 0, {0});
  EXPECT_EQ(rig.cycle(), Events{});
  EXPECT_EQ(rig.cycle(), Events{});
  rig.mic_there = true;
  EXPECT_EQ(rig.cycle(),
            (Events{R"(recording://source-restored {"source_id":"audio-mic","label":"Microphone"})"}));
  EXPECT_EQ(rig.audio_launches, (std::vector<std::pair<std::string, std::uint64_t>>{{"audio-mic", 1}}));
  EXPECT_EQ(rig.mic_asked, (std::vector<std::optional<std::string>>(3, "usb-mic")));
  EXPECT_EQ(rig.cycle(), Events{});
  EXPECT_EQ(rig.mic_asked.size(), 3u) << "a running microphone is not asked about";
}

qz_core::settings::Favorite monitor_favorite(const std::string& label, const std::string& path) {
  qz_core::settings::Favorite f;
  f.id = label;
  f.kind = qz_core::settings::SavedKind::Monitor;
  f.label = label;
  f.monitor_path = path;
  return f;
}

TEST(AutoStart, GuardsKeepItQuiet) {
  struct Case {
    const char* name;
    bool favourite;
    bool enabled;
    bool armed;
  };
  for (const auto& c : {Case{"empty watch set", false, true, true}, Case{"turned off", true, false, true},
                        Case{"disarmed", true, true, false}}) {
    WatchdogRig rig;
    rig.displays->monitors = {{"MON-A", "randr-monitor:MON-A", 1}};
    if (c.favourite) rig.settings.favorites = {monitor_favorite("Left", "randr-monitor:MON-A")};
    rig.settings.auto_resume_enabled = c.enabled;
    rig.ctx().auto_start_armed->store(c.armed);
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(rig.cycle(), Events{}) << c.name;
    EXPECT_TRUE(rig.starts.empty()) << c.name;
  }
}

TEST(AutoStart, RecordsTheWatchSetOnceItCanBeFoundAndNeverAgain) {
  WatchdogRig rig;
  rig.settings.favorites = {monitor_favorite("Left", "randr-monitor:MON-A"),
                            monitor_favorite("Right", "randr-monitor:MON-B")};
  qz_core::settings::SavedSource chart;
  chart.kind = qz_core::settings::SavedKind::Window;
  chart.label = "Chart";
  chart.process_name = "trader";
  chart.title = "Chart ES";
  rig.settings.resume_sources = {chart};

  EXPECT_EQ(rig.cycle(), Events{});  // nothing of it is live yet
  EXPECT_TRUE(rig.starts.empty());

  rig.displays->monitors = {{"MON-B", "randr-monitor:MON-B", 1}};
  rig.displays->windows = {{"Chart ES", "trader", 77, 800, 600}};
  EXPECT_EQ(rig.cycle(),
            (Events{R"(recording://resumed {"resumed":[{"id":"monitor-1","label":"Right","kind":"monitor"},)"
                    R"({"id":"window:77","label":"Chart","kind":"window"}],"skipped":["Left"]})"}));
  EXPECT_EQ(rig.starts, (std::vector<std::vector<std::string>>{{"monitor-1", "window:77"}}));
  EXPECT_EQ(rig.resumed_ticks, (std::vector<std::size_t>{2}));

  // Stopped later in the run: the auto-start stays disarmed.
  for (auto& [id, status] : rig.recorder().statuses)
    status = SourceStatus::Stopped;
  for (int i = 0; i < 3; ++i)
    rig.cycle();
  EXPECT_EQ(rig.starts.size(), 1u);
}

TEST(AutoStart, AFailedStartSendsNothingAndIsNotTriedAgain) {
  WatchdogRig rig;
  rig.settings.favorites = {monitor_favorite("Left", "randr-monitor:MON-A")};
  rig.displays->monitors = {{"MON-A", "randr-monitor:MON-A", 1}};
  rig.start_failure = "recording already in progress";
  EXPECT_EQ(rig.cycle(), Events{});
  EXPECT_EQ(rig.cycle(), Events{});
  EXPECT_EQ(rig.starts.size(), 1u);
  EXPECT_TRUE(rig.resumed_ticks.empty());
}

// ---- Against the run's PulseAudio server (scripts/with-test-services) ------------------------

bool have_test_services() {
  const char* v = std::getenv("VELTO_TEST_SERVICES");
  return v && std::string(v) == "1";
}

std::string pactl(const std::string& args) {
  std::string out;
  FILE* pipe = ::popen(("pactl " + args + " 2>&1").c_str(), "r");
  if (!pipe) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, pipe))
    out += buf;
  ::pclose(pipe);
  while (!out.empty() && out.back() == '\n')
    out.pop_back();
  return out;
}

// The sound tests of a run change the default sink only under the exclusive side of this lock.
struct ExclusiveSinkLock {
  int fd = -1;
  ExclusiveSinkLock() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const auto dir =
        runtime && *runtime ? std::filesystem::path(runtime) : std::filesystem::temp_directory_path();
    fd = ::open((dir / "velto-test-default-sink.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    while (fd >= 0 && ::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~ExclusiveSinkLock() {
    if (fd >= 0) ::close(fd);
  }
};

TEST(AudioWatchPulse, ANewDefaultSinkRelaunchesTheDesktopTrackOnIt) {
  if (!have_test_services()) GTEST_SKIP() << "needs scripts/with-test-services (PulseAudio)";
  ExclusiveSinkLock lock;
  ASSERT_EQ(pactl("get-default-sink"), "velto_sink");
  WatchdogRig rig;
  // The real sound server and the real audio tracks.
  rig.state.env.default_render_id = nullptr;
  rig.state.env.device_available = nullptr;
  rig.state.env.launch_audio = nullptr;
  rig.record({"audio-desktop"});
  auto first = app::recorder::launch_source(rig.recorder().config, "audio-desktop", 0);
  ASSERT_TRUE(first) << first.error().chain();
  rig.recorder().captures.insert_or_assign("audio-desktop", std::move(*first));
  EXPECT_EQ(rig.cycle(), Events{});
  EXPECT_EQ(rig.state.remembered_default_render, "velto_sink");

  const std::string other = "velto_watch_" + std::to_string(::getpid());
  const std::string module = pactl("load-module module-null-sink sink_name=" + other);
  ASSERT_FALSE(module.empty());
  pactl("set-default-sink " + other);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto events = rig.cycle();
  pactl("set-default-sink velto_sink");
  EXPECT_EQ(events,
            (Events{R"(recording://source-down {"source_id":"audio-desktop","label":"Desktop audio"})",
                    R"(recording://source-restored {"source_id":"audio-desktop","label":"Desktop audio"})"}));
  EXPECT_EQ(rig.state.remembered_default_render, other);
  // The new track records from the new sink's monitor (by the source's index in both lists).
  std::string monitor_index;
  std::istringstream sources(pactl("list short sources"));
  for (std::string line; std::getline(sources, line);) {
    std::istringstream cols(line);
    std::string index, name;
    cols >> index >> name;
    if (name == other + ".monitor") monitor_index = index;
  }
  ASSERT_FALSE(monitor_index.empty());
  bool recorded_there = false;
  std::istringstream outputs(pactl("list short source-outputs"));
  for (std::string line; std::getline(outputs, line);) {
    std::istringstream cols(line);
    std::string index, source;
    cols >> index >> source;
    recorded_there = recorded_there || source == monitor_index;
  }
  EXPECT_TRUE(recorded_there) << pactl("list short source-outputs");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  {
    std::lock_guard guard(rig.ctx().core.recorder->mutex);
    app::recorder::stop_all(rig.recorder());
  }
  pactl("unload-module " + module);
  const auto index = qz_core::footage::read_index(rig.index_of("audio-desktop"));
  ASSERT_TRUE(index) << index.error().chain();
  std::vector<std::uint64_t> seqs;
  for (const auto& seg : *index)
    seqs.push_back(seg.seq);
  EXPECT_EQ(seqs, (std::vector<std::uint64_t>{0, 1}));
}

// The exit stops the loop: a stop waits for the cycle that runs (up to its bound), and no cycle
// starts after it.
TEST(Watchdog, AStopWaitsForTheRunningCycleAndEndsTheLoop) {
  WatchdogRig rig;
  std::mutex mu;
  std::condition_variable changed;
  int cycles = 0;
  bool hold = true;  // the second cycle waits until the test lets it go
  rig.state.env.sleep = [](std::chrono::seconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  rig.state.env.watchers = [&](watchdog::WatchdogState&) {
    std::unique_lock lock(mu);
    ++cycles;
    changed.notify_all();
    if (cycles == 2) changed.wait(lock, [&] { return !hold; });
  };
  const auto control = rig.state.control;
  std::atomic<bool> ended = false;
  std::thread loop([&, state = std::move(rig.state)]() mutable {
    watchdog::watchdog_loop(std::move(state));
    ended = true;
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return cycles == 2; }));
  }
  EXPECT_FALSE(control->stop(std::chrono::milliseconds(50))) << "the held cycle still runs";
  EXPECT_TRUE(control->stop_requested());
  {
    std::lock_guard lock(mu);
    hold = false;
  }
  changed.notify_all();
  EXPECT_TRUE(control->stop(std::chrono::seconds(10)));
  loop.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(cycles, 2);
}

// Without a test clock the loop sleeps on its control, so a stop ends it without waiting out the
// period.
TEST(Watchdog, AStopWakesTheSleepingLoop) {
  WatchdogRig rig;
  int cycles = 0;
  rig.state.env.watchers = [&](watchdog::WatchdogState&) { ++cycles; };
  const auto control = rig.state.control;
  std::thread loop([state = std::move(rig.state)]() mutable { watchdog::watchdog_loop(std::move(state)); });
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(control->stop(std::chrono::seconds(1)));
  loop.join();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, watchdog::kCyclePeriod);
  EXPECT_EQ(cycles, 0);
}

// A watchdog thread that cannot start panics on the starting thread: the panic hooks (the crash
// record and the crash log) run with the reason, where an abort would end the process unrecorded.
TEST(Watchdog, AThreadThatCannotStartPanicsWithTheReason) {
  WatchdogRig rig;
  rig.state.env.start_thread = [](std::function<void()>) -> velto_base::Result<velto_base::Thread> {
    return velto_base::fail("failed to spawn thread: Resource temporarily unavailable");
  };
  std::vector<std::string> panics;
  auto hook = velto_base::take_panic_hook();
  velto_base::set_panic_hook(
      [&](const velto_base::PanicInfo& info) { panics.push_back(info.message.value_or("")); });
  EXPECT_THROW(watchdog::spawn_watchdog(rig.state.env), velto_base::PanicUnwind);
  velto_base::set_panic_hook(std::move(hook));
  EXPECT_EQ(panics, (std::vector<std::string>{
                        "recording watchdog: failed to spawn thread: Resource temporarily unavailable"}));
}

}  // namespace
