#include "app/setup.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "app/run.hpp"
#include "app/shutdown.hpp"
#include "app/sleep_wake.hpp"
#include "app/state.hpp"
#include "app/update.hpp"
#include "commands/door_support.hpp"
#include "commands/recording.hpp"
#include "fakes/shell_fakes.hpp"
#include "log_capture.hpp"
#include "qz_core/store/markers.hpp"
#include "qz_core/store/settings.hpp"
#include "qz_core/store/store.hpp"
#include "shell/runtime/runtime.hpp"
#include "velto_testing/temp_dir.hpp"
#include "velto_testing/x_display.hpp"

namespace {
using app_test::LogCapture;
using shell::testing::FakeEventLoop;
using shell::testing::FakeShortcuts;
using shell::testing::FakeTray;
using shell::testing::FakeWindow;

constexpr const char* kDisabled = "startup: marker hotkey disabled in Settings; not registering";

// The handle with fake services, a fake main window and AppState managed.
struct Harness {
  Harness() {
    LogCapture::instance().clear();
    handle.loop = std::make_unique<FakeEventLoop>();
    auto shortcuts = std::make_unique<FakeShortcuts>();
    this->shortcuts = shortcuts.get();
    handle.shortcuts = std::move(shortcuts);
    handle.windows.add(window);
    handle.managed.manage(state);
    handle.handlers.loop = handle.loop.get();
    handle.handlers.windows = &handle.windows;
    // As start-up wires it, but read at the press: tests give the state its journal later.
    handle.handlers.drop_marker = [this] {
      (void)app::commands::drop_marker(app::recording_context(handle, *state));
    };
    state->core.recorder = std::make_shared<app::recorder::SharedRecorder>();
    state->core.clips_dir = clips.path();
    // The local API advertises itself in the data folder: never the working directory.
    inputs.data_root = data.path();
    inputs.open_tray =
        [this](shell::tray::TrayConfig config) -> velto_base::Result<std::unique_ptr<shell::tray::Tray>> {
      if (!tray_failure.empty()) return velto_base::fail(tray_failure);
      auto t = std::make_unique<FakeTray>(std::move(config));
      tray = t.get();
      return t;
    };
    inputs.spawn_power_listener = [this](qz_recorder::power::PowerCallbacks callbacks) -> velto_base::Status {
      power.push_back(std::move(callbacks));
      if (power_failure) return velto_base::fail(*power_failure);
      return {};
    };
  }
  FakeEventLoop& loop() { return static_cast<FakeEventLoop&>(*handle.loop); }

  app::AppHandle handle;
  std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();
  std::shared_ptr<app::AppState> state = std::make_shared<app::AppState>();
  FakeShortcuts* shortcuts = nullptr;
  FakeTray* tray = nullptr;
  std::string tray_failure;
  std::vector<qz_recorder::power::PowerCallbacks> power;
  std::optional<velto_base::Error> power_failure;
  velto_testing::TempDir clips;
  velto_testing::TempDir data;
  app::SetupInputs inputs;
};

TEST(Setup, TrayMenuHotkeyScopeAndFitInOrder) {
  Harness h;
  ASSERT_TRUE(app::setup(h.handle, std::move(h.inputs)));

  ASSERT_NE(h.tray, nullptr);
  EXPECT_EQ(h.tray->config.id, "main");
  ASSERT_EQ(h.tray->config.menu.size(), 2u);
  EXPECT_EQ(h.tray->config.menu[0].id, "show");
  EXPECT_EQ(h.tray->config.menu[0].text, "Open Velto");
  EXPECT_EQ(h.tray->config.menu[1].id, "quit");
  EXPECT_EQ(h.tray->config.menu[1].text, "Quit");
  EXPECT_TRUE(h.tray->tooltips.empty());

  EXPECT_TRUE(h.shortcuts->is_registered("CmdOrCtrl+Shift+T"));
  ASSERT_EQ(h.handle.media_scope->folders().size(), 1u);
  EXPECT_EQ(h.handle.media_scope->folders()[0], std::filesystem::canonical(h.clips.path()));
  // The fit ran last: the 2000 x 1250 window at -40,-85 now fits MON-A's 1920 x 1080.
  ASSERT_FALSE(h.window->calls.empty());
  EXPECT_EQ(h.window->size, (shell::window::PhysicalSize{1920, 1080}));
  EXPECT_EQ(h.window->position, (shell::window::PhysicalPosition{0, 0}));

  // The tray items: "show" shows and focuses, "quit" asks the loop to end with 0.
  h.window->calls.clear();
  h.tray->choose("show");
  EXPECT_EQ(h.window->calls, (std::vector<std::string>{"show", "set_focus"}));
  h.tray->choose("quit");
  EXPECT_EQ(h.loop().exit_requests, std::vector<int>{0});
}

TEST(Setup, HotkeyWithNothingRecordingWarnsThePageAndDropsNoMarker) {
  Harness h;
  ASSERT_TRUE(app::setup(h.handle, std::move(h.inputs)));
  ASSERT_TRUE(h.shortcuts->press("CmdOrCtrl+Shift+T"));
  ASSERT_TRUE(h.shortcuts->press("CmdOrCtrl+Shift+T"));
  int warnings = 0;
  for (const auto& m : LogCapture::instance().messages()) {
    if (m ==
        "event: recording://warning {\"kind\":\"source-lost\",\"detail\":\"Not recording — nothing to "
        "mark.\"}")
      ++warnings;
  }
  EXPECT_EQ(warnings, 2);  // once per press
}

TEST(Setup, MarkerHotkeyTexts) {
  struct Case {
    std::string hotkey;
    bool registered;
    std::string log;
  } cases[] = {
      {"", false, kDisabled},
      {"Ctrl+Nope+Q", false, "startup: marker hotkey Ctrl+Nope+Q failed to register ("},
      {"CmdOrCtrl+Alt+M", true, ""},
  };
  for (const auto& c : cases) {
    Harness h;
    app::register_marker_hotkey(h.handle, c.hotkey);
    if (!c.hotkey.empty()) {
      EXPECT_EQ(h.shortcuts->is_registered(c.hotkey), c.registered) << c.hotkey;
    }
    bool logged = c.log.empty();
    for (const auto& m : LogCapture::instance().messages())
      logged = logged || m.starts_with(c.log);
    EXPECT_TRUE(logged) << c.hotkey;
  }
}

TEST(Setup, ATrayFailureIsFatalAndStopsTheSteps) {
  Harness h;
  h.tray_failure = "no menu";
  auto st = app::setup(h.handle, std::move(h.inputs));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no menu");
  EXPECT_FALSE(h.shortcuts->is_registered("CmdOrCtrl+Shift+T"));
  EXPECT_TRUE(h.window->calls.empty());
}

TEST(Setup, TheClipsFolderIsMadeForTheScopeAndAFailureIsPassedOver) {
  {
    Harness h;
    h.state->core.clips_dir = h.clips / "clips";
    ASSERT_TRUE(app::setup(h.handle, std::move(h.inputs)));
    EXPECT_EQ(h.handle.media_scope->folders(),
              std::vector<std::filesystem::path>{std::filesystem::canonical(h.clips / "clips")});
  }
  Harness h;
  velto_testing::write_file(h.clips / "a-file", "x");
  h.state->core.clips_dir = h.clips / "a-file" / "not-there";
  ASSERT_TRUE(app::setup(h.handle, std::move(h.inputs)));
  bool logged = false;
  for (const auto& m : LogCapture::instance().messages())
    logged = logged || m.starts_with("storage: could not extend asset scope to " +
                                     (h.clips / "a-file" / "not-there").string());
  EXPECT_TRUE(logged);
  EXPECT_TRUE(h.handle.media_scope->folders().empty());
}

bool logged(const std::string& text) {
  for (const auto& m : LogCapture::instance().messages())
    if (m == text) return true;
  return false;
}

// Sleep stops the recording, wake relaunches it (a source that cannot come back is marked lost and
// named once), the block reason is there only while recording, and the session ends once.
TEST(Setup, ThePowerListenerGetsTheFourHandlers) {
  using S = app::recorder::SourceStatus;
  Harness h;
  velto_testing::TempDir data;
  h.inputs.run_files = {data.path()};
  app::write_run_state(h.inputs.run_files, "1.0");
  // No watchdog cycle in between.
  h.inputs.spawn_watchdog = [](app::watchdog::WatchdogEnv) {
    return std::make_shared<app::watchdog::WatchdogControl>();
  };
  ASSERT_TRUE(app::setup(h.handle, std::move(h.inputs)));
  ASSERT_EQ(h.power.size(), 1u);
  auto& power = h.power[0];
  auto& r = h.state->core.recorder->recorder;

  EXPECT_EQ(power.on_query_end_session(), std::nullopt);
  LogCapture::instance().clear();
  power.on_suspend();
  power.on_resume();
  EXPECT_TRUE(LogCapture::instance().messages().empty()) << "idle sleep and wake do nothing";

  const std::string gone = "window:987654321";
  r.statuses[gone] = S::Running;
  r.statuses["monitor-1"] = S::Stopped;
  app::rehook::set_window_targets(
      h.state->watch, {{gone, "Chart", "trader", "Chart", app::rehook::TargetActive{}, 987654321, 0}});
  EXPECT_EQ(power.on_query_end_session(), std::string(app::shutdown::kBlockReason));
  power.on_suspend();
  EXPECT_EQ(r.statuses[gone], S::Suspended);
  EXPECT_EQ(r.statuses["monitor-1"], S::Stopped);
  EXPECT_TRUE(logged("suspend: stopping captures to finalize segments before sleep"));
  EXPECT_EQ(power.on_query_end_session(), std::nullopt);

  LogCapture::instance().clear();
  power.on_resume();
  EXPECT_EQ(r.statuses[gone], S::Lost);
  EXPECT_TRUE(
      std::holds_alternative<app::rehook::TargetLost>(app::rehook::window_targets(h.state->watch)[0].state));
  int warnings = 0, events = 0;
  for (const auto& m : LogCapture::instance().messages()) {
    warnings += m.starts_with("resume: source failed to relaunch (marked Lost; watcher will retry): ");
    events += m == "event: recording://warning {\"kind\":\"source-lost\",\"detail\":\"" +
                       std::string(app::kWakeWarning) + "\"}";
  }
  EXPECT_EQ(warnings, 1);
  EXPECT_EQ(events, 1);

  power.on_end_session();
  EXPECT_TRUE(h.handle.session_ended.load());
  EXPECT_TRUE(velto_testing::read_file(data / "run-state.json").starts_with("{\"clean\":true,"));
  LogCapture::instance().clear();
  power.on_end_session();
  EXPECT_FALSE(logged("session end: clean-exit marker written")) << "the session ends once";
}

TEST(Setup, APowerListenerThatCannotStartOnlyWarns) {
  Harness h;
  h.power_failure = velto_base::Error("no system bus").context("connect");
  ASSERT_TRUE(app::setup(h.handle, std::move(h.inputs)));
  EXPECT_TRUE(
      logged("power listener failed to start; sleep/wake will not suspend/resume recording: "
             "connect: no system bus"));
  EXPECT_NE(h.tray, nullptr);
}

// The background activities: the watchdog once, on the state's own lists; without upload
// settings both "no build token" lines, and the heartbeat on the runtime all the same.
TEST(Setup, StartsTheWatchdogAndTheTelemetryAndNamesTheMissingUploads) {
  Harness h;
  auto runtime = shell::runtime::AsyncRuntime::start(2);
  ASSERT_TRUE(runtime) << runtime.error().chain();
  h.handle.runtime = std::move(*runtime);
  std::vector<app::watchdog::WatchdogEnv> started;
  auto control = std::make_shared<app::watchdog::WatchdogControl>();
  h.inputs.spawn_watchdog = [&](app::watchdog::WatchdogEnv env) {
    started.push_back(std::move(env));
    return control;
  };
  ASSERT_TRUE(app::setup(h.handle, std::move(h.inputs)));

  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].ctx.live, h.state->live_sources);
  EXPECT_EQ(started[0].ctx.auto_start_armed, h.state->auto_start_armed);
  EXPECT_EQ(started[0].ctx.watch.windows, h.state->watch.windows);
  EXPECT_EQ(started[0].ctx.watch.monitors, h.state->watch.monitors);
  ASSERT_TRUE(started[0].ctx.events);
  ASSERT_TRUE(started[0].ctx.events("recording://stopped", velto_json::Value()));

  const auto logged = [](const std::string& text) {
    for (const auto& m : LogCapture::instance().messages())
      if (m == text) return true;
    return false;
  };
  EXPECT_TRUE(
      logged("diagnostics: uploads disabled (no build token compiled in); outbox drain skipped, staged "
             "reports left in place"));
  EXPECT_TRUE(logged("telemetry: no build token; events spool locally only (dev build)"));
  EXPECT_TRUE(logged("event: recording://stopped null"));

  // The exit stops them: the watchdog's control, and the runtime ends with the heartbeat.
  h.handle.background.stop(std::chrono::seconds(1));
  EXPECT_TRUE(control->stop_requested());
  h.handle.runtime->stop();
}

}  // namespace

namespace {

// A journal and a running source, so that a marker can be dropped.
void start_recording(Harness& h, velto_testing::TempDir& journal) {
  auto store = qz_core::store::open(journal / "app.db");
  ASSERT_TRUE(store) << store.error().chain();
  h.state->core.store = std::make_shared<qz_core::store::Store>(std::move(*store));
  h.state->core.recorder->recorder.statuses["monitor:1"] = app::recorder::SourceStatus::Running;
}

std::vector<qz_core::store::Marker> markers(const Harness& h) {
  auto stored =
      qz_core::store::list_markers_between(*h.state->core.store, velto_time::Instant::from_unix_millis(0),
                                           velto_time::Instant::now().plus(std::chrono::hours(1)));
  return stored ? *stored : std::vector<qz_core::store::Marker>{};
}

TEST(Setup, TheHotkeyWhileRecordingPutsAMarkerIntoTheJournal) {
  Harness h;
  velto_testing::TempDir journal;
  start_recording(h, journal);
  ASSERT_TRUE(app::setup(h.handle, std::move(h.inputs)));
  ASSERT_TRUE(h.shortcuts->press("CmdOrCtrl+Shift+T"));
  const auto stored = markers(h);
  ASSERT_EQ(stored.size(), 1u);
  bool announced = false;
  for (const auto& m : LogCapture::instance().messages())
    announced = announced || (m.starts_with("event: marker-added {") &&
                              m.find("\"id\":\"" + stored[0].id + "\"") != std::string::npos);
  EXPECT_TRUE(announced);
}

bool press(const std::string& keys) {
  return std::system(("xdotool key --delay 30 " + keys).c_str()) == 0;
}

// Waits for `want` markers, then a little longer to see that no more come.
bool markers_reach(const Harness& h, std::size_t want) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (markers(h).size() < want && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return markers(h).size() == want;
}

// The page takes the hotkey away while the trader records a new combination and gives it back
// afterwards: the saved combination drops markers again, with the shell's real shortcuts.
TEST(Setup, SuspendThenResumeBringsTheMarkerHotkeyBackOnARealKeyboard) {
  VELTO_REQUIRE_DISPLAY();
  velto_testing::PrivateXServer server;
  auto keys = shell::global_shortcut::open_global_shortcuts();
  ASSERT_TRUE(keys) << keys.error().message();
  Harness h;
  h.handle.shortcuts = std::move(*keys);
  velto_testing::TempDir journal;
  start_recording(h, journal);
  auto settings = qz_core::settings::default_settings();
  settings.tag_hotkey = "CmdOrCtrl+Alt+Shift+M";
  ASSERT_TRUE(qz_core::store::save_settings(*h.state->core.store, settings));

  door_support::Harness door;
  app::commands::bind_recording_commands(
      *door.door,
      std::make_shared<app::commands::RecordingContext>(app::recording_context(h.handle, *h.state)),
      app::recording_services(h.handle));
  app::register_marker_hotkey(h.handle, settings.tag_hotkey);
  ASSERT_TRUE(press("ctrl+alt+shift+m"));
  ASSERT_TRUE(markers_reach(h, 1));

  EXPECT_EQ(door.call("suspend_marker_hotkey", "{}")->resolved, "null");
  ASSERT_TRUE(press("ctrl+alt+shift+m"));
  EXPECT_TRUE(markers_reach(h, 1));

  EXPECT_EQ(door.call("resume_marker_hotkey", "{}")->resolved, "null");
  ASSERT_TRUE(press("ctrl+alt+shift+m"));
  EXPECT_TRUE(markers_reach(h, 2));
  // A second resume holds one registration, not two: one press, one marker.
  EXPECT_EQ(door.call("resume_marker_hotkey", "{}")->resolved, "null");
  ASSERT_TRUE(press("ctrl+alt+shift+m"));
  EXPECT_TRUE(markers_reach(h, 3));
}

// The local API raises its trade-capture warning once, at its start, before a page listens: the
// page asks for it with open_warnings. A later warning of the kind replaces the detail; other
// events are not held.
TEST(Setup, TheLocalApisWarningsAreHeldForAPageThatStartsLater) {
  Harness h;
  door_support::Harness door;
  app::commands::bind_recording_commands(
      *door.door,
      std::make_shared<app::commands::RecordingContext>(app::recording_context(h.handle, *h.state)),
      app::recording_services(h.handle));
  EXPECT_EQ(door.answer("open_warnings"), "[]");

  const auto in = app::api_inputs(h.handle, *h.state, h.inputs.data_root);
  const auto warning = [](std::string_view detail) {
    return velto_json::Value::object({{"kind", "trade-capture-down"}, {"detail", std::string(detail)}});
  };
  ASSERT_TRUE(in.events("recording://warning", warning("first")));
  ASSERT_TRUE(in.events("recording://warning", warning("ports busy")));
  ASSERT_TRUE(in.events("recording://stopped", velto_json::Value()));
  EXPECT_EQ(door.answer("open_warnings"), R"([{"kind":"trade-capture-down","detail":"ports busy"}])");
}

// The restart command never answers; it ends the loop along the ordinary exit and leaves the
// restart for start-up.
TEST(Setup, RestartEndsTheLoopAndAsksForANewStart) {
  Harness h;
  door_support::Harness door;
  app::commands::bind_recording_commands(
      *door.door,
      std::make_shared<app::commands::RecordingContext>(app::recording_context(h.handle, *h.state)),
      app::recording_services(h.handle));
  const auto out = door.call("restart_app", "{}");
  EXPECT_FALSE(out->resolved || out->rejected);
  EXPECT_EQ(h.loop().exit_requests, std::vector<int>{0});
  EXPECT_TRUE(h.handle.restart_requested);
}

}  // namespace

namespace {

// The setup hands the capture reports to the pipeline-status loop over the state's own members,
// and every health sender it wires reaches the tray and the notices.
TEST(Setup, StartsThePipelineLoopAndWiresTheHealthTicks) {
  Harness h;
  auto notifier = std::make_unique<shell::testing::FakeNotifier>();
  auto* notices = notifier.get();
  h.handle.notifier = std::move(notifier);
  auto channel = qz_recorder::pipeline::pipeline_event_channel();
  h.inputs.pipeline_events = std::move(channel.second);
  std::vector<app::pipeline::LoopEnv> loops;
  h.inputs.spawn_pipeline_status = [&](qz_recorder::pipeline::PipelineEventReceiver,
                                       app::pipeline::LoopEnv env) -> velto_base::Status {
    loops.push_back(std::move(env));
    return {};
  };
  std::vector<app::watchdog::WatchdogEnv> watchdogs;
  h.inputs.spawn_watchdog = [&](app::watchdog::WatchdogEnv env) {
    watchdogs.push_back(std::move(env));
    return std::make_shared<app::watchdog::WatchdogControl>();
  };
  ASSERT_TRUE(app::setup(h.handle, std::move(h.inputs)));
  ASSERT_EQ(loops.size(), 1u);
  EXPECT_EQ(loops[0].ctx.live, h.state->live_sources);
  EXPECT_EQ(loops[0].ctx.watch.monitors, h.state->watch.monitors);
  EXPECT_EQ(loops[0].ctx.core.recorder, h.state->core.recorder);
  EXPECT_TRUE(h.tray->tooltips.empty()) << "no tooltip until the first tick";

  auto services = app::recording_services(h.handle);
  std::vector<bool> flags;
  h.handle.recording_changed = [&](bool r) { flags.push_back(r); };
  services.health_recording_started(3);
  EXPECT_EQ(h.tray->tooltips.back(), "Velto — Recording · 3 sources");
  EXPECT_EQ(h.tray->icons.back(),
            app::health::marked_icon(shell::icon::default_window_icon(), app::health::TrayMark::Recording));
  loops[0].health(app::health::DiskLow{157'286'400});
  EXPECT_EQ(h.tray->tooltips.back(), "Velto — ALERT: recording disk is low");
  services.health_user_stopped();
  EXPECT_EQ(h.tray->tooltips.back(), "Velto — ALERT: recording disk is low");
  ASSERT_EQ(watchdogs.size(), 1u);
  ASSERT_TRUE(watchdogs[0].recording_stopped);
  services.health_recording_started(1);
  watchdogs[0].recording_stopped();
  EXPECT_EQ(h.tray->tooltips.back(), "Velto — ALERT: recording stopped unexpectedly");
  EXPECT_EQ(flags, (std::vector<bool>{true, false, true, false}));
  ASSERT_EQ(notices->shown.size(), 2u);
  EXPECT_EQ(notices->shown[0].first, "Recording disk is low");
  EXPECT_EQ(notices->shown[1].first, "Velto stopped recording");
}

}  // namespace

namespace {

using namespace std::chrono_literals;

// Holds the recorder's lock on a thread of its own, as a stop stuck in stop_all does, until it
// goes.
class StuckStop {
 public:
  explicit StuckStop(app::recorder::SharedRecorder& recorder) {
    std::promise<void> held;
    auto taken = held.get_future();
    thread_ = std::thread([&recorder, &held, release = release_.get_future()] {
      std::lock_guard lock(recorder.mutex);
      held.set_value();
      release.wait();
    });
    taken.wait();
  }
  ~StuckStop() {
    release_.set_value();
    thread_.join();
  }

 private:
  std::promise<void> release_;
  std::thread thread_;
};

std::size_t logged_starting(std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& m : LogCapture::instance().messages())
    n += m.starts_with(prefix);
  return n;
}

// A stop stuck holding the recorder, and a watchdog cycle that never ends: the block reason, sleep
// and wake still answer, and the exit ends within its bound, the watchdog's stop included, and
// runs once.
TEST(Setup, AStuckStopHoldsUpNeitherTheBlockReasonNorTheExit) {
  Harness h;
  auto control = std::make_shared<app::watchdog::WatchdogControl>();
  ASSERT_TRUE(control->begin_cycle());
  h.inputs.spawn_watchdog = [&](app::watchdog::WatchdogEnv) { return control; };
  ASSERT_TRUE(app::setup(h.handle, std::move(h.inputs)));
  ASSERT_EQ(h.power.size(), 1u);
  h.state->core.recorder->recorder.statuses["monitor:1"] = app::recorder::SourceStatus::Running;
  LogCapture::instance().clear();

  // Declared before the stuck stop: should they still wait when the test ends, the stop goes first.
  std::future<std::optional<std::string>> reason;
  std::future<void> sleep_and_wake;
  std::future<void> exit;
  StuckStop stuck(*h.state->core.recorder);
  reason = std::async(std::launch::async, [&] { return h.power[0].on_query_end_session(); });
  ASSERT_EQ(reason.wait_for(app::kRecorderTestWait + 5s), std::future_status::ready)
      << "the block reason waits for the stuck stop";
  EXPECT_EQ(reason.get(), std::string(app::shutdown::kBlockReason)) << "a busy recorder counts as recording";
  // The power listener goes on to hear what comes after.
  sleep_and_wake = std::async(std::launch::async, [&] {
    h.power[0].on_suspend();
    h.power[0].on_resume();
  });
  ASSERT_EQ(sleep_and_wake.wait_for(2 * app::kPowerRecorderWait + 5s), std::future_status::ready)
      << "sleep or wake waits for the stuck stop";

  exit = std::async(std::launch::async, [&] { app::exit_sequence_once(h.handle, *h.state); });
  ASSERT_EQ(exit.wait_for(app::shutdown::kQuitStopBound + 3s), std::future_status::ready)
      << "the exit waits for the stuck stop";
  EXPECT_TRUE(control->stop_requested());
  EXPECT_EQ(logged_starting("exit: stop_all did not finish within 5s; exiting anyway"), 1u);

  // The loop's exit request after the update's before-exit hook (or the other way round).
  const std::size_t said = logged_starting("exit: ");
  app::exit_sequence_once(h.handle, *h.state);
  EXPECT_EQ(logged_starting("exit: "), said) << "the exit sequence runs once";
}

// The update's restart stops the watchdog before recording, and the exit request that follows it
// waits for no clip job a second time.
TEST(Setup, TheUpdateRestartRunsTheExitSequenceOnce) {
  Harness h;
  velto_testing::TempDir run;
  const app::RunFiles files{run.path()};
  app::write_run_state(files, "1.0");
  auto control = std::make_shared<app::watchdog::WatchdogControl>();
  h.inputs.spawn_watchdog = [&](app::watchdog::WatchdogEnv) { return control; };
  ASSERT_TRUE(app::setup(h.handle, std::move(h.inputs)));
  h.state->core.recorder->recorder.statuses["monitor:1"] = app::recorder::SourceStatus::Running;
  h.state->core.inflight = qz_core::recovery::make_inflight_counter();
  LogCapture::instance().clear();

  app::update::restart_for_update(h.handle, *h.state, files);
  EXPECT_TRUE(control->stop_requested()) << "no watchdog cycle relaunches a source behind the stop";
  EXPECT_EQ(logged_starting("exit: recording stopped; segments finalized"), 1u);
  EXPECT_TRUE(velto_testing::read_file(files.run_state()).starts_with("{\"clean\":true,"));

  // A clip job started since: the exit request does not wait for it.
  const std::size_t said = logged_starting("exit: ");
  auto job = qz_core::recovery::inflight_enter(h.state->core.inflight);
  app::on_run_event(h.handle, files, {shell::app::RunEventKind::ExitRequested, 0});
  EXPECT_EQ(logged_starting("exit: "), said) << "the exit sequence runs once";
}

}  // namespace
