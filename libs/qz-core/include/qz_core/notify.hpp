#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "velto_base/channel.hpp"
#include "velto_base/error.hpp"

namespace qz_core::notify {

// The final clip status of a trade whose clip job has finished.
struct ClipStatusEvent {
  std::string trade_id;
  std::string status;  // "ready", "no_footage" or "failed"

  friend bool operator==(const ClipStatusEvent&, const ClipStatusEvent&) = default;
};

inline constexpr std::size_t kClipStatusCapacity = 64;

using ClipStatusChannel = velto_base::BroadcastChannel<ClipStatusEvent>;
using ClipStatusReceiver = ClipStatusChannel::Receiver;

// The process-wide clip-status channel, made on first use.
ClipStatusChannel& clip_status_channel();
// Sends {trade_id, status}; dropped silently when nobody listens. Never fails, never waits.
void publish_clip_status(std::string_view trade_id, std::string_view status);
// A receiver of the statuses published from now on.
ClipStatusReceiver subscribe_clip_status();

}  // namespace qz_core::notify
