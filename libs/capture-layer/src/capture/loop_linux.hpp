#pragma once

// What both capture backends share: the options neither offers, the quit signal of their event
// loops (an eventfd) and the pacing of frames.

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "capture_layer/capture.hpp"

namespace capture_layer::detail {

using Clock = std::chrono::steady_clock;

// No border, secondary windows or dirty regions on either desktop, and frames only as BGRA8;
// `source` names where the frames come from.
inline velto_base::Status check_shared_options(const CaptureOptions& options, std::string_view source) {
  auto refuse = [](CaptureSessionErrorKind kind, std::string_view detail = {}) {
    return velto_base::fail(capture_session_error(kind, detail));
  };
  if (options.border == BorderSetting::WithBorder)
    return refuse(CaptureSessionErrorKind::BorderConfigUnsupported);
  if (options.secondary_windows == SecondaryWindowsSetting::Include)
    return refuse(CaptureSessionErrorKind::SecondaryWindowsUnsupported);
  if (options.dirty_region != DirtyRegionSetting::Default)
    return refuse(CaptureSessionErrorKind::DirtyRegionUnsupported);
  if (options.color_format != kBgra8) {
    return refuse(CaptureSessionErrorKind::PlatformError,
                  fmt::format("pixel format {} is not available from {} (only 87, B8G8R8A8)",
                              static_cast<std::uint32_t>(options.color_format), source));
  }
  return {};
}

// Capture times in 100 ns units of the monotonic clock.
inline std::int64_t ticks_100ns(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>>(
             t.time_since_epoch())
      .count();
}

class EventfdQuit final : public QuitSignal {
 public:
  static velto_base::Result<std::shared_ptr<EventfdQuit>> create() {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return velto_base::fail(velto_base::errno_error("eventfd", errno));
    return std::shared_ptr<EventfdQuit>(new EventfdQuit(fd));
  }
  ~EventfdQuit() override { ::close(fd_); }

  velto_base::Status post() override {
    const std::uint64_t one = 1;
    // EAGAIN: the counter is full, so a quit is already pending.
    if (::write(fd_, &one, sizeof one) != sizeof one && errno != EAGAIN)
      return velto_base::fail(velto_base::errno_error("eventfd write", errno));
    return {};
  }
  int fd() const { return fd_; }
  void consume() {
    std::uint64_t value = 0;
    (void)::read(fd_, &value, sizeof value);
  }

 private:
  explicit EventfdQuit(int fd) : fd_(fd) {}
  int fd_;
};

// When a backend hands the next frame: at most one per interval while the item changes, and one a
// second while it stands still, so its footage keeps rotating into segments and the recording
// watchdog never takes a still screen for a stalled one.
class FramePacer {
 public:
  static constexpr std::chrono::nanoseconds kDefaultInterval{33'333'333};  // 30 frames per second
  static constexpr std::chrono::nanoseconds kKeepAlive = std::chrono::seconds(1);

  explicit FramePacer(std::chrono::nanoseconds interval) : interval_(interval) {}

  void start(Clock::time_point now) {
    dirty_ = true;
    next_due_ = now;
    last_frame_ = now;
  }
  void changed() { dirty_ = true; }
  bool dirty() const { return dirty_; }
  Clock::time_point due_at() const { return dirty_ ? next_due_ : last_frame_ + kKeepAlive; }
  bool due(Clock::time_point now) const { return now >= due_at(); }
  void delivered(Clock::time_point now) {
    // A steady cadence; after a pause the next frame counts from now.
    next_due_ = now >= next_due_ + interval_ ? now + interval_ : next_due_ + interval_;
    last_frame_ = now;
    dirty_ = false;
  }

 private:
  std::chrono::nanoseconds interval_;
  bool dirty_ = true;
  Clock::time_point next_due_{};
  Clock::time_point last_frame_{};
};

// Milliseconds from `now` until `due`, rounded up so a wake-up never comes early.
inline int wait_ms(Clock::time_point now, Clock::time_point due) {
  if (due <= now) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
  return static_cast<int>(std::min<std::int64_t>(ms, 1 << 30));
}

}  // namespace capture_layer::detail
