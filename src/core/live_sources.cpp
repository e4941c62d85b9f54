#include "core/live_sources.hpp"

#include <mutex>

namespace app::core {

void LiveSources::replace(std::vector<qz_core::footage::SessionSource> sources) {
  std::unique_lock lock(mutex_);
  if (!sources.empty()) {
    current_ = std::move(sources);
  } else if (!current_.empty()) {
    last_ = std::exchange(current_, {});
  }
}

std::vector<qz_core::footage::SessionSource> LiveSources::sources() const {
  std::shared_lock lock(mutex_);
  return current_;
}

std::vector<qz_core::footage::SessionSource> LiveSources::last_sources() const {
  std::shared_lock lock(mutex_);
  return last_;
}

qz_core::orchestrator::SourceSegments LiveSources::segments() const {
  return qz_core::footage::segments_of_sources(sources());
}

}  // namespace app::core
