#pragma once

#include <shared_mutex>
#include <vector>

#include "qz_core/footage/scan.hpp"
#include "qz_core/orchestrator/orchestrator.hpp"

namespace app::core {

// The sources being recorded now, each with its index.jsonl in the current session, and the list
// of the recording before; what fill intake and the clip jobs read the footage through.
class LiveSources final : public qz_core::orchestrator::FootageView {
 public:
  // A non-empty list replaces the current one; an empty one moves a non-empty current list to the
  // last-list slot and leaves the current list empty.
  void replace(std::vector<qz_core::footage::SessionSource> sources);

  // The current list.
  std::vector<qz_core::footage::SessionSource> sources() const override;
  // The list of the recording before the current one (or the last one, once stopped).
  std::vector<qz_core::footage::SessionSource> last_sources() const;
  qz_core::orchestrator::SourceSegments segments() const override;

 private:
  mutable std::shared_mutex mutex_;
  std::vector<qz_core::footage::SessionSource> current_;
  std::vector<qz_core::footage::SessionSource> last_;
};

}  // namespace app::core
