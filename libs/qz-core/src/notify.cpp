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

namespace qz_core::orchestrator {

bool MixdownSlot::set(MixdownFn fn) {
  if (!fn) return false;
  bool stored = false;
  std::call_once(once_, [&] {
    fn_ = std::move(fn);
    published_.store(&fn_, std::memory_order_release);
    stored = true;
  });
  return stored;
}

MixdownSlot& mixdown_slot() {
  static MixdownSlot* slot = new MixdownSlot;
  return *slot;
}

void register_mixdown(MixdownFn fn) {
  mixdown_slot().set(std::move(fn));
}

const MixdownFn* registered_mixdown() {
  return mixdown_slot().get();
}

}  // namespace qz_core::orchestrator
