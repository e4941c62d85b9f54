#include "app/state.hpp"

namespace app {

RecordingTest AppState::test_recording(std::chrono::steady_clock::time_point deadline) const {
  if (!core.recorder) return RecordingTest::Idle;
  std::unique_lock lock(core.recorder->mutex, deadline);
  if (!lock.owns_lock()) return RecordingTest::Busy;
  return recorder::recording_active(core.recorder->recorder) ? RecordingTest::Active : RecordingTest::Idle;
}

bool AppState::recording_active() const {
  return test_recording(std::chrono::steady_clock::now() + kRecorderTestWait) != RecordingTest::Idle;
}

}  // namespace app
