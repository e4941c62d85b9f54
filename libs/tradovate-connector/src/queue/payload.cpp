#include "tradovate_connector/queue/payload.hpp"

#include "tradovate_connector/records/records.hpp"
#include "velto_json/writer.hpp"

namespace tradovate_connector::queue {

std::string position_json(const PositionSnapshot& p) {
  std::string out;
  out.reserve(256 + p.account.size() + p.instrument.size());
  velto_json::Writer w(out);
  w.begin_object().key("account").string(p.account).key("average_price").number(p.average_price);
  if (p.excursion) {
    const HoldExcursion& x = *p.excursion;
    w.key("excursion")
        .begin_object()
        .key("high_price")
        .number(x.high_price)
        .key("high_ts")
        .string(records::format_instant(x.high_ts))
        .key("low_price")
        .number(x.low_price)
        .key("low_ts")
        .string(records::format_instant(x.low_ts))
        .key("partial")
        .boolean(x.partial)
        .end_object();
  }
  w.key("instrument")
      .string(p.instrument)
      .key("net_position")
      .integer(p.net_position)
      .key("timestamp")
      .string(records::format_instant(p.timestamp))
      .end_object();
  return out;
}

std::expected<PostRequest, DeliveryOutcome> build_payload(const Payload& payload) {
  if (payload.is_fill()) {
    auto body = records::fill_json(payload.fill());
    if (!body)
      return std::unexpected(DeliveryOutcome::rejected("fill does not serialize: " + body.error().message()));
    return PostRequest{std::string(kFillsPath), std::move(*body)};
  }
  return PostRequest{std::string(kPositionPath), position_json(payload.position())};
}

}  // namespace tradovate_connector::queue
