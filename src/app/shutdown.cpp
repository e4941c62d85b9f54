#include "app/shutdown.hpp"

#include "qz_core/recovery/recovery.hpp"
#include "velto_base/channel.hpp"
#include "velto_base/thread.hpp"
#include "velto_log/log.hpp"

namespace app::shutdown {
namespace {
constexpr const char* kTarget = "app::shutdown";
}

bool recording_active(const AppState& state) {
  return state.recording_active();
}

std::optional<std::string> block_reason(const AppState& state) {
  if (!recording_active(state)) return std::nullopt;
  return std::string(kBlockReason);
}

void stop_recording_bounded(const AppState& state, std::chrono::seconds bound) {
  if (!recording_active(state)) return;
  VLOG_INFO(kTarget, "exit: recording active — stopping to finalize the in-flight segment");
  auto [sender, receiver] = velto_base::make_reply<bool>();
  auto done = std::make_shared<velto_base::ReplySender<bool>>(std::move(sender));
  auto thread = velto_base::spawn_thread({"quit-finalize"}, [recorder = state.core.recorder, done] {
    recorder::quit_finalize_body(*recorder, [&] { (void)std::move(*done).send(true); });
  });
  bool finished = false;
  if (thread) {
    thread->detach();
    finished = receiver.recv_for(bound).has_value();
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

void exit_sequence(const AppState& state) {
  stop_recording_bounded(state, kQuitStopBound);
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

void end_session(const AppState& state, const RunFiles& files) {
  stop_recording_bounded(state, kSessionEndStopBound);
  mark_clean_exit(files);
  VLOG_INFO(kTarget, "session end: clean-exit marker written");
}

}  // namespace app::shutdown
