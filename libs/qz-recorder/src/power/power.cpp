#include "qz_recorder/power/power.hpp"

#include <atomic>
#include <exception>

#include "power/log_target.hpp"
#include "velto_log/log.hpp"

namespace qz_recorder::power {
namespace {

using velto_log::field;

std::atomic<bool> g_slot_filled{false};
// The process's listener, never stopped or freed: it runs until the process ends.
RunningListener* g_running = nullptr;

}  // namespace

Listener::Listener(PowerCallbacks callbacks, PowerManager& manager)
    : callbacks_(std::move(callbacks)), manager_(manager) {}

// A failure escaping a callback would cross the bus library's C frames: it ends the process.
void Listener::call(const std::function<void()>& callback) {
  if (!callback) return;
  try {
    callback();
  } catch (...) {
    std::terminate();
  }
}

void Listener::on_signal(PowerSignal signal) {
  switch (signal) {
    case PowerSignal::Suspending:
      VLOG_INFO(kLogTarget, "power listener: PrepareForSleep (machine suspending)");
      call(callbacks_.on_suspend);
      // The segments are finished: the machine may sleep now.
      drop(Hold::Sleep);
      return;
    case PowerSignal::Woke:
      VLOG_INFO(kLogTarget, "power listener: resume broadcast (machine woke)");
      call(callbacks_.on_resume);
      poll();
      return;
    case PowerSignal::ShuttingDown:
      VLOG_INFO(kLogTarget, "session end: machine going down — finalizing before the system stops us");
      call(callbacks_.on_end_session);
      drop(Hold::Shutdown);
      return;
    case PowerSignal::ShutdownCancelled:
      VLOG_INFO(kLogTarget, "session end: cancelled by another app — nothing to do");
      drop(Hold::Shutdown);
      return;
  }
}

void Listener::poll() {
  std::optional<std::string> reason;
  if (callbacks_.on_query_end_session) {
    try {
      reason = callbacks_.on_query_end_session();
    } catch (...) {
      std::terminate();
    }
  }
  if (!reason) {
    if (held_reason_) VLOG_INFO(kLogTarget, "session end: query — idle, not blocking shutdown");
    drop(Hold::Sleep);
    drop(Hold::Shutdown);
    held_reason_.reset();
    warned_ = false;
    return;
  }
  if (held_reason_ != reason) {
    // A lock carries its reason: a new one needs new locks.
    drop(Hold::Sleep);
    drop(Hold::Shutdown);
    held_reason_ = reason;
    VLOG_FIELDS(velto_log::Level::Info, kLogTarget, VLOG_FIELD_LIST(field("reason", *reason)),
                "session end: query — asking the system to wait");
  }
  for (const Hold what : {Hold::Sleep, Hold::Shutdown}) {
    auto& lock = what == Hold::Sleep ? sleep_lock_ : shutdown_lock_;
    if (lock) continue;
    auto taken = manager_.take_delay_lock(what, *reason);
    if (taken) {
      lock = std::move(*taken);
      continue;
    }
    if (!warned_) {
      VLOG_WARN(kLogTarget, "session end: delay lock failed: {:#}", taken.error());
      warned_ = true;
    }
  }
}

bool Listener::holds(Hold what) const {
  return what == Hold::Sleep ? sleep_lock_ != nullptr : shutdown_lock_ != nullptr;
}

void Listener::drop(Hold what) {
  (what == Hold::Sleep ? sleep_lock_ : shutdown_lock_).reset();
}

velto_base::Status spawn_listener(PowerCallbacks callbacks, ListenerOptions options) {
  if (g_slot_filled.exchange(true)) return velto_base::fail("power listener already spawned");
  auto running = VELTO_TRY(start_listener(std::move(callbacks), std::move(options)));
  g_running = running.release();
  return {};
}

}  // namespace qz_recorder::power
