#include "app/shutdown.hpp"

#include "qz_core/recovery/recovery.hpp"
#include "qz_recorder/pipeline/finalizer.hpp"
#include "velto_base/channel.hpp"
#include "velto_base/thread.hpp"
#include "velto_log/log.hpp"

namespace app::shutdown {
namespace {
constexpr const char* kTarget = "app::shutdown";
using Clock = std::chrono::steady_clock;

Clock::duration left_until(Clock::time_point deadline) {
  return std::max(deadline - Clock::now(), Clock::duration::zero());
}

// Segments handed to one-off threads (a busy finaliser, a stop just before) are finished and
// indexed before the process may end, within the same bound.
bool detached_finalisations_done(Clock::time_point deadline) {
  return qz_recorder::pipeline::wait_for_detached_work(left_until(deadline));
}
}  // namespace

bool recording_active(const AppState& state) {
  return state.recording_active();
}

std::optional<std::string> block_reason(const AppState& state) {
  if (!recording_active(state)) return std::nullopt;
  return std::string(kBlockReason);
}

void stop_recording_bounded(const AppState& state, std::chrono::seconds bound, const BeforeStop& before) {
  const auto deadline = Clock::now() + bound;
  if (before) before(deadline);
  // A lock held past the deadline (an earlier stop stuck in stop_all) is a stop under way: this one
  // waits for its own turn in the background, and the caller for the deadline only.
  if (state.test_recording(deadline) == RecordingTest::Idle) {
    if (!detached_finalisations_done(deadline)) {
      VLOG_WARN(kTarget, "exit: segment finalization still running after {}s; exiting anyway", bound.count());
    }
    return;
  }
  VLOG_INFO(kTarget, "exit: recording active — stopping to finalize the in-flight segment");
  auto [sender, receiver] = velto_base::make_reply<bool>();
  auto done = std::make_shared<velto_base::ReplySender<bool>>(std::move(sender));
  auto thread = velto_base::spawn_thread({"quit-finalize"}, [recorder = state.core.recorder, done, deadline] {
    recorder::quit_finalize_body(*recorder,
                                 [&] { (void)std::move(*done).send(detached_finalisations_done(deadline)); });
  });
  bool finished = false;
  if (thread) {
    thread->detach();
    finished = receiver.recv_for(left_until(deadline)).value_or(false);
  }
  if (finished) {
    VLOG_INFO(kTarget, "exit: recording stopped; segments finalized");
  } else {
    VLOG_WARN(kTarget,
              "exit: stop_all did not finish within {}s; exiting anyway (the in-flight segment may be left "
              "unfinalized)",
              bound.count());
  }
}

void exit_sequence(const AppState& state, const BeforeStop& before) {
  stop_recording_bounded(state, kQuitStopBound, before);
  if (!state.core.inflight) return;
  const std::size_t running = qz_core::recovery::inflight_count(*state.core.inflight);
  if (running == 0) return;
  VLOG_INFO(kTarget, "exit: waiting up to {}s for {} in-flight clip extraction(s)", kClipWaitBound.count(),
            running);
  if (qz_core::recovery::wait_inflight_drained(*state.core.inflight, kClipWaitBound)) {
    VLOG_INFO(kTarget, "exit: in-flight clip extraction(s) finished");
  } else {
    VLOG_WARN(
        kTarget,
        "exit: clip extraction(s) still running at the bound; they stay 'pending' and the startup recovery "
        "sweep will re-cut them from disk");
  }
}

void end_session(const AppState& state, const RunFiles& files, const BeforeStop& before) {
  stop_recording_bounded(state, kSessionEndStopBound, before);
  mark_clean_exit(files);
  VLOG_INFO(kTarget, "session end: clean-exit marker written");
}

}  // namespace app::shutdown
