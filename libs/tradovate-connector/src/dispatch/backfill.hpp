#pragma once

#include "tradovate_connector/dispatch/dispatcher.hpp"

namespace tradovate_connector::dispatch::detail {

// A flat snapshot about to be posted for `key`: it takes the hold's excursion from the tracker and
// the hold's start, and, when the excursion is missing or partial and the hold was at most four
// hours long, queues a backfill request and remembers the snapshot for its answer.
void flat_snapshot_backfill(Dispatcher& d, const HoldKey& key, PositionSnapshot& snapshot);

}  // namespace tradovate_connector::dispatch::detail
