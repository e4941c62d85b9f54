// The only file of the audio module that knows the clip jobs' slot.
#include "qz_core/orchestrator/mixdown.hpp"
#include "qz_recorder/audio/mixdown.hpp"

namespace qz_recorder::audio::mixdown {

void register_mixdown() {
  qz_core::orchestrator::register_mixdown(&mixdown);
}

}  // namespace qz_recorder::audio::mixdown
