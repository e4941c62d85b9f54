#include "app/sleep_wake.hpp"

#include <chrono>
#include <mutex>

#include "velto_log/log.hpp"

namespace app {
namespace {
constexpr const char* kTarget = "app::power";
}

void on_suspend(recorder::SharedRecorder& shared) {
  std::unique_lock lock(shared.mutex, std::chrono::steady_clock::now() + kPowerRecorderWait);
  if (!lock.owns_lock()) {
    VLOG_WARN(kTarget, "suspend: the recorder is busy with a stop; not waiting for it before sleep");
    return;
  }
  if (!recorder::recording_active(shared.recorder)) return;
  VLOG_INFO(kTarget, "suspend: stopping captures to finalize segments before sleep");
  recorder::suspend_captures(shared.recorder);
}

void on_resume(const AppState& state, const rehook::EventSink& events, const velto_time::Instant& now) {
  if (!state.core.recorder) return;
  auto relaunched = recorder::relaunch_suspended(*state.core.recorder, {},
                                                 std::chrono::steady_clock::now() + kPowerRecorderWait);
  if (!relaunched) {
    VLOG_WARN(kTarget, "resume: the recorder is busy with a stop; nothing relaunched");
    return;
  }
  const auto& failures = *relaunched;
  if (failures.empty()) return;
  std::vector<std::string> ids;
  for (const auto& [id, error] : failures) {
    VLOG_FIELDS(velto_log::Level::Warn, kTarget, VLOG_FIELD_LIST(velto_log::field("source_id", id)),
                "resume: source failed to relaunch (marked Lost; watcher will retry): {:#}", error);
    ids.push_back(id);
  }
  rehook::mark_lost(state.watch, ids, now);
  rehook::emit_warning(events, "source-lost", kWakeWarning);
}

}  // namespace app
