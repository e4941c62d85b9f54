#pragma once

#include "qz_core/trade.hpp"

namespace qz_core::api {

// Where the fill intake hands each closed trade: the clip job is started in the background and
// the call returns at once, never waiting for a clip.
class ClipJobs {
 public:
  virtual ~ClipJobs() = default;
  virtual void spawn(Trade trade) = 0;
};

}  // namespace qz_core::api
