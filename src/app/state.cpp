#include "app/state.hpp"

namespace app {

bool AppState::recording_active() const {
  if (!core.recorder) return false;
  std::lock_guard lock(core.recorder->mutex);
  return recorder::recording_active(core.recorder->recorder);
}

}  // namespace app
