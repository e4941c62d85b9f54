#include "qz_core/orchestrator/mixdown.hpp"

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
