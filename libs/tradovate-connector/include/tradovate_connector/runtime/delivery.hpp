#pragma once

// The delivery task: payloads from the session to the local ingest API, one at a time and in
// order, retried within a budget, with a short flush at a stop. Logs go to
// "tradovate_connector::runtime".

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "tradovate_connector/queue/ingest.hpp"
#include "tradovate_connector/runtime/channels.hpp"
#include "tradovate_connector/runtime/timings.hpp"
#include "tradovate_connector/types.hpp"

namespace tradovate_connector::runtime {

using DeliverySender = QueueSender<Payload>;
using DeliveryReceiver = QueueReceiver<Payload>;
// The stop signal of the connector's child tasks: raised at a stop and at a give-up alike.
using StopSender = WatchSender<bool>;
using StopReceiver = WatchReceiver<bool>;

// Hands a payload to the delivery task; once that task has gone the payload is dropped with a
// warning.
void enqueue_delivery(DeliverySender& deliveries, Payload payload);

// Ends when the queue is closed and empty, or after the stop flush. The stop signal is watched only
// while a payload waits for its next try.
boost::asio::awaitable<void> drain_deliveries(std::shared_ptr<const queue::IngestClient> client,
                                              DeliveryReceiver deliveries, StopReceiver stop,
                                              Timings timings);

}  // namespace tradovate_connector::runtime
