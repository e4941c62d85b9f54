#include "qz_core/notify.hpp"

namespace qz_core::notify {

ClipStatusChannel& clip_status_channel() {
  // Made once, never destroyed: receivers in other threads may outlive static destruction.
  static ClipStatusChannel* channel = new ClipStatusChannel(kClipStatusCapacity);
  return *channel;
}

void publish_clip_status(std::string_view trade_id, std::string_view status) {
  clip_status_channel().send(ClipStatusEvent{std::string(trade_id), std::string(status)});
}

ClipStatusReceiver subscribe_clip_status() {
  return clip_status_channel().subscribe();
}

}  // namespace qz_core::notify
