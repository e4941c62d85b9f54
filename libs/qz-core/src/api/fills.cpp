#include <cmath>

#include "api/answers.hpp"
#include "qz_core/api/account_mask.hpp"
#include "velto_json/writer.hpp"
#include "velto_log/log.hpp"

namespace qz_core::api {

namespace vj = velto_json;
using detail::kTarget;
using velto_log::escape_control;
using velto_log::field;

namespace {

constexpr std::string_view kCode = "invalid_fill";

// The first rule the fill breaks, in the order the senders are told about them.
std::optional<std::string_view> validate_fill(const Fill& fill) {
  if (fill.size == 0) return "size must be greater than 0";
  if (!std::isfinite(fill.price) || fill.price < 0) return "price must be a finite, non-negative number";
  if (detail::blank(fill.instrument)) return "instrument must be non-empty";
  if (detail::blank(fill.account)) return "account must be non-empty";
  // An empty id would make every later fill with an empty id a duplicate,
  // silently dropped.
  if (fill.fill_id.empty()) return "fill_id must be non-empty";
  return std::nullopt;
}

std::string_view side_label(Side side) {
  return side == Side::Sell ? "Sell" : "Buy";
}

Answer test_result_answer(std::string_view result) {
  return json_response(200, vj::Value::object({{"result", vj::Value(result)}}));
}

Answer connection_test(ApiState& state, const Headers& headers, std::string_view nonce,
                       const BodyRead<Fill>& body) {
  identify_sidecar(state, headers, false);
  if (!body) {
    state.registries->reject_test(nonce, "malformed fill body");
    return test_result_answer("test_rejected");
  }
  std::string_view result;
  if (auto why = validate_fill(*body)) {
    state.registries->reject_test(nonce, *why);
    result = "test_rejected";
  } else {
    result = state.registries->complete_test(nonce, body->account, body->instrument) ? "test_ok"
                                                                                     : "test_unknown_nonce";
  }
  VLOG_FIELDS(
      velto_log::Level::Info, kTarget,
      VLOG_FIELD_LIST(field("sidecar", escape_control(sidecar_label(headers))), field("result", result)),
      "connection test fill");
  return test_result_answer(result);
}

}  // namespace

std::variant<Answer, Fill> admit_fill(ApiState& state, const Headers& headers, BodyRead<Fill> body) {
  if (!bearer_ok(headers, state.token)) return detail::unauthorized();

  if (auto nonce = detail::usable_header(headers, "x-velto-test"))
    return connection_test(state, headers, *nonce, body);

  if (!body) return reject_body(kCode, body.error());
  Fill fill = std::move(*body);

  identify_sidecar(state, headers, true);
  VLOG_FIELDS(
      velto_log::Level::Info, kTarget,
      VLOG_FIELD_LIST(field("fill_id", escape_control(fill.fill_id)),
                      field("instrument", escape_control(fill.instrument)),
                      field("account", mask_account(fill.account)), field("side", side_label(fill.side)),
                      field("size", fill.size), field("price", fill.price),
                      field("ts", velto_time::to_rfc3339(fill.timestamp))),
      "fill received");

  if (auto why = validate_fill(fill)) {
    VLOG_FIELDS(velto_log::Level::Warn, kTarget,
                VLOG_FIELD_LIST(field("fill_id", escape_control(fill.fill_id)), field("detail", *why)),
                "rejecting invalid fill (400)");
    return detail::invalid(kCode, *why);
  }

  clamp_future_fill(state, fill, headers, state.now ? state.now() : velto_time::Instant::now());
  return fill;
}

Answer store_fill(ApiState& state, Fill fill) {
  // The fill and the trades it closes are stored in one transaction before the answer, with the
  // engine's lock held throughout: a crash leaves both or neither, and a failure answered 500 leaves
  // the engine as it was, so the sender's retry is not taken for a duplicate.
  velto_base::Result<std::vector<Trade>> closed = [&] {
    std::lock_guard lock(state.engine->mutex);
    return roundtrip::apply_fill_stored(state.engine->engine, fill,
                                        [&](const Fill& f, std::span<const Trade> trades) {
                                          return store::insert_fill_with_trades(*state.store, f, trades);
                                        });
  }();
  if (!closed) {
    VLOG_ERROR(kTarget, "persist fill {} failed: {}", escape_control(fill.fill_id), closed.error().chain());
    return detail::internal_error();
  }

  for (Trade& trade : *closed) {
    VLOG_FIELDS(
        velto_log::Level::Info, kTarget,
        VLOG_FIELD_LIST(field("trade_id", trade.id), field("instrument", escape_control(trade.instrument)),
                        field("direction", direction_text(trade.direction)),
                        field("pnl_points", trade.pnl_points), field("estimated", trade.pnl_estimated)),
        "trade closed; extracting clip in background");
    if (state.clip_jobs) state.clip_jobs->spawn(std::move(trade));
  }

  // The one answer of every stored fill, written out once rather than built per request.
  static const std::string accepted = vj::to_string(vj::Value::object({{"status", vj::Value("accepted")}}));
  return Answer{202, accepted, {}};
}

}  // namespace qz_core::api
