#include "tradovate_connector/runtime/delivery.hpp"

#include <algorithm>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "runtime/log_target.hpp"
#include "tradovate_connector/queue/payload.hpp"
#include "tradovate_connector/records/records.hpp"
#include "velto_log/log.hpp"

namespace tradovate_connector::runtime {

namespace {

using namespace boost::asio::experimental::awaitable_operators;
using velto_log::field;
using velto_log::Level;
using Outcome = DeliveryOutcome::Kind;

constexpr std::size_t kMaxListedFillIds = 20;

boost::asio::awaitable<DeliveryOutcome> attempt(const queue::IngestClient& client, const Payload& payload,
                                                std::chrono::nanoseconds limit) {
  auto request = queue::build_payload(payload);
  if (!request) co_return request.error();
  co_return co_await queue::post_payload(client, request->path, request->body, limit);
}

std::string id_list(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i)
    out += (i ? ", " : "") + records::debug_string(ids[i]);
  return out + "]";
}

// One try each for the payload in hand and everything queued behind it, all within the grace.
boost::asio::awaitable<void> stop_flush(const queue::IngestClient& client, Payload in_hand,
                                        DeliveryReceiver& deliveries, const Timings& timings) {
  std::vector<Payload> pending;
  pending.push_back(std::move(in_hand));
  while (auto next = deliveries.try_receive())
    pending.push_back(std::move(*next));
  deliveries.close();
  const auto deadline = timings.clock->now() + timings.flush_grace;
  std::size_t undelivered = 0;
  std::vector<std::string> fill_ids;
  for (const Payload& p : pending) {
    bool settled = false;
    // The HTTP client counts whole milliseconds from its own start and can give up a fraction of
    // one before the deadline; what is left then is no time for a request.
    auto now = timings.clock->now();
    if (deadline - now >= std::chrono::milliseconds(1)) {
      auto limit = std::min<std::chrono::nanoseconds>(timings.http_limit, deadline - now);
      DeliveryOutcome outcome = co_await attempt(client, p, limit);
      settled = outcome.kind != Outcome::RetryLater;
    }
    if (settled) continue;
    ++undelivered;
    if (p.is_fill() && fill_ids.size() < kMaxListedFillIds) fill_ids.push_back(p.fill().fill_id);
  }
  if (undelivered > 0) {
    VLOG_FIELDS(Level::Warn, kTarget,
                VLOG_FIELD_LIST(field("count", undelivered), field("fill_ids", id_list(fill_ids))),
                "tradovate: stop flush grace elapsed — {} payload(s) undelivered", undelivered);
  }
}

}  // namespace

void enqueue_delivery(DeliverySender& deliveries, Payload payload) {
  if (!deliveries.send(std::move(payload)))
    VLOG_WARN(kTarget, "tradovate: delivery channel closed, dropping payload during shutdown");
}

boost::asio::awaitable<void> drain_deliveries(std::shared_ptr<const queue::IngestClient> client,
                                              DeliveryReceiver deliveries, StopReceiver stop,
                                              Timings timings) {
  for (;;) {
    auto payload = co_await deliveries.receive();
    if (!payload) co_return;
    std::chrono::nanoseconds delay = timings.retry_first;
    std::chrono::nanoseconds elapsed{0};
    std::uint32_t attempt_no = 1;
    for (;;) {
      DeliveryOutcome outcome = co_await attempt(*client, *payload, timings.http_limit);
      if (outcome.kind == Outcome::Delivered) break;
      if (outcome.kind == Outcome::Rejected) {
        VLOG_FIELDS(Level::Error, kTarget,
                    VLOG_FIELD_LIST(field("detail", velto_log::escape_control(outcome.text))),
                    "tradovate: core rejected a payload");
        break;
      }
      auto waited = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
      if (waited >= timings.retry_budget) {
        VLOG_FIELDS(
            Level::Error, kTarget,
            VLOG_FIELD_LIST(field("detail", velto_log::escape_control(outcome.text)),
                            field("attempt", attempt_no), field("elapsed_secs", waited.count()),
                            field("out", records::debug_form(*payload, records::AccountNames::Masked))),
            "tradovate: ingest retry budget exhausted — payload dropped");
        break;
      }
      VLOG_FIELDS(
          Level::Warn, kTarget,
          VLOG_FIELD_LIST(
              field("detail", velto_log::escape_control(outcome.text)), field("attempt", attempt_no),
              field("backoff_ms", std::chrono::duration_cast<std::chrono::milliseconds>(delay).count())),
          "tradovate: ingest retry, backing off");
      auto woke = co_await (timings.clock->sleep(delay) || stop.changed());
      if (woke.index() == 1) {
        co_await stop_flush(*client, std::move(*payload), deliveries, timings);
        co_return;
      }
      elapsed += delay;
      delay = std::min(delay * 2, timings.retry_max);
      ++attempt_no;
    }
  }
}

}  // namespace tradovate_connector::runtime
