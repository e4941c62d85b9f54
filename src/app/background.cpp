#include "app/background.hpp"

#include "velto_log/log.hpp"

namespace app {
namespace {
constexpr const char* kTarget = "app::shutdown";
}

void Background::keep_watchdog(std::shared_ptr<watchdog::WatchdogControl> control) {
  std::unique_lock lock(mutex_);
  watchdog_ = std::move(control);
  if (!stopped_ || !watchdog_) return;
  auto late = watchdog_;
  lock.unlock();
  (void)late->stop(std::chrono::milliseconds(0));
}

void Background::keep_telemetry(qz_telemetry::sender::Tasks tasks) {
  std::lock_guard lock(mutex_);
  telemetry_ = std::move(tasks);
  if (stopped_) telemetry_.stop();
}

void Background::keep_clip_subscriber(health::StopFlag stop) {
  std::lock_guard lock(mutex_);
  clip_subscriber_ = std::move(stop);
  if (stopped_ && clip_subscriber_) clip_subscriber_->store(true);
}

void Background::stop(std::chrono::milliseconds bound) {
  std::shared_ptr<watchdog::WatchdogControl> watchdog;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    telemetry_.stop();
    if (clip_subscriber_) clip_subscriber_->store(true);
    watchdog = watchdog_;
  }
  // Outside the lock: the cycle being waited for may take a while.
  if (watchdog && !watchdog->stop(bound)) {
    VLOG_WARN(kTarget, "exit: the recording watchdog's cycle did not end within {}ms; exiting anyway",
              bound.count());
  }
}

}  // namespace app
