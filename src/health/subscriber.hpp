#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "health/health.hpp"

namespace app::health {

// How often the subscriber looks for new clip statuses. The channel has no awaitable receive, so
// a task that waited in it would hold a worker of the runtime for the whole run.
inline constexpr std::chrono::milliseconds kClipStatusPoll{100};

// Set to end the subscriber at its next look.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

// The clip-status subscriber's body: subscribes on its first run (statuses published before that
// are not seen), then ticks every "no_footage" status as a trade without footage, until the
// channel closes or `stop` is set.
boost::asio::awaitable<void> clip_status_subscriber(std::function<void(const HealthEvent&)> tick,
                                                    StopFlag stop,
                                                    std::chrono::milliseconds poll = kClipStatusPoll);

// Starts the subscriber as a detached task on `executor`.
void spawn_clip_status_subscriber(const boost::asio::any_io_executor& executor,
                                  std::function<void(const HealthEvent&)> tick, StopFlag stop,
                                  std::chrono::milliseconds poll = kClipStatusPoll);

}  // namespace app::health
