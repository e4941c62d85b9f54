#include "app/shutdown.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "log_capture.hpp"
#include "qz_recorder/pipeline/finalizer.hpp"
#include "velto_testing/temp_dir.hpp"

namespace {
using app_test::LogCapture;
using namespace std::chrono_literals;

constexpr const char* kStopping = "exit: recording active — stopping to finalize the in-flight segment";
constexpr const char* kStopped = "exit: recording stopped; segments finalized";

std::shared_ptr<app::AppState> state_with(std::map<std::string, app::recorder::SourceStatus> statuses) {
  auto state = std::make_shared<app::AppState>();
  state->core.recorder = std::make_shared<app::recorder::SharedRecorder>();
  state->core.recorder->recorder.statuses = std::move(statuses);
  state->core.inflight = qz_core::recovery::make_inflight_counter();
  return state;
}

TEST(Shutdown, IdleExitLogsNothing) {
  using S = app::recorder::SourceStatus;
  for (auto statuses : {std::map<std::string, S>{}, std::map<std::string, S>{{"monitor:1", S::Lost}},
                        std::map<std::string, S>{{"monitor:1", S::Suspended}}}) {
    LogCapture::instance().clear();
    auto state = state_with(statuses);
    app::shutdown::exit_sequence(*state);
    EXPECT_TRUE(LogCapture::instance().messages().empty());
  }
}

TEST(Shutdown, ActiveRecordingIsStoppedOnQuitFinalizeThenClipJobsAreAwaited) {
  using S = app::recorder::SourceStatus;
  LogCapture::instance().clear();
  auto state = state_with({{"audio-mic", S::Lost}, {"monitor:1", S::Running}});
  auto guard = qz_core::recovery::inflight_enter(state->core.inflight);
  std::thread job([&] {
    std::this_thread::sleep_for(200ms);
    guard.release();
  });
  app::shutdown::exit_sequence(*state);
  job.join();
  EXPECT_EQ(LogCapture::instance().messages(),
            (std::vector<std::string>{kStopping, kStopped,
                                      "exit: waiting up to 10s for 1 in-flight clip extraction(s)",
                                      "exit: in-flight clip extraction(s) finished"}));
  EXPECT_FALSE(app::shutdown::recording_active(*state));
}

TEST(Shutdown, SessionEndStopsAndMarksTheRunClean) {
  using S = app::recorder::SourceStatus;
  velto_testing::TempDir dir;
  const app::RunFiles files{dir.path()};
  app::write_run_state(files, "1.0");
  LogCapture::instance().clear();
  auto state = state_with({{"monitor:1", S::Starting}});
  auto guard = qz_core::recovery::inflight_enter(state->core.inflight);  // not waited for
  app::shutdown::end_session(*state, files);
  EXPECT_EQ(LogCapture::instance().messages(),
            (std::vector<std::string>{kStopping, kStopped, "session end: clean-exit marker written"}));
  EXPECT_TRUE(velto_testing::read_file(files.run_state()).starts_with("{\"clean\":true,"));
}

// Segments finished on one-off threads (a busy finaliser's, an earlier stop's) are awaited by the
// exit, idle or recording, so the process never ends under them.
TEST(Shutdown, TheExitWaitsForDetachedFinalisations) {
  using S = app::recorder::SourceStatus;
  for (const bool recording : {false, true}) {
    SCOPED_TRACE(recording ? "recording" : "idle");
    auto state = recording ? state_with({{"monitor:1", S::Running}}) : state_with({});
    std::promise<void> go;
    std::atomic<bool> finished = false;
    qz_recorder::pipeline::run_detached(7, [&finished, wait = go.get_future().share()] {
      wait.wait();
      std::this_thread::sleep_for(50ms);
      finished = true;
    });
    std::thread releaser([&] {
      std::this_thread::sleep_for(200ms);
      go.set_value();
    });
    app::shutdown::exit_sequence(*state);
    releaser.join();
    EXPECT_TRUE(finished) << "the exit returned with a segment still being finished";
    EXPECT_TRUE(qz_recorder::pipeline::wait_for_detached_work(10s));
  }
}

// One that never ends holds the exit up to the bound only, and says so.
TEST(Shutdown, AFinalisationThatNeverEndsIsLeftAtTheBound) {
  LogCapture::instance().clear();
  auto state = state_with({});
  std::promise<void> go;
  qz_recorder::pipeline::run_detached(8, [wait = go.get_future().share()] { wait.wait(); });
  app::shutdown::stop_recording_bounded(*state, 1s);
  EXPECT_EQ(LogCapture::instance().messages(),
            std::vector<std::string>{"exit: segment finalization still running after 1s; exiting anyway"});
  go.set_value();
  EXPECT_TRUE(qz_recorder::pipeline::wait_for_detached_work(10s));
}

}  // namespace
