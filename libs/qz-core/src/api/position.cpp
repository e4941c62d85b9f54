#include <algorithm>
#include <cmath>

#include "api/answers.hpp"
#include "qz_core/api/account_mask.hpp"
#include "velto_log/log.hpp"

namespace qz_core::api {

namespace vj = velto_json;
using detail::decimal;
using detail::kTarget;
using velto_log::escape_control;
using velto_log::field;

namespace {

constexpr std::string_view kPositionCode = "invalid_position";

std::optional<std::string_view> validate_position(const PositionBody& p) {
  if (detail::blank(p.instrument)) return "instrument must be non-empty";
  if (detail::blank(p.account)) return "account must be non-empty";
  if (p.net_position != 0 && !(std::isfinite(p.average_price) && p.average_price > 0))
    return "average_price must be finite and positive when net_position != 0";
  return std::nullopt;
}

void attach_excursion(ApiState& state, const PositionBody& p, const Excursion& x) {
  auto last = store::last_trade_for(*state.store, p.account, p.instrument);
  if (!last) {
    VLOG_WARN(kTarget, "excursion attach lookup failed: {}", last.error().chain());
    return;
  }
  if (!*last) {
    VLOG_FIELDS(velto_log::Level::Debug, kTarget,
                VLOG_FIELD_LIST(field("instrument", escape_control(p.instrument)),
                                field("account", mask_account(p.account))),
                "excursion on flat reconcile but no closed trade to attach to");
    return;
  }
  const store::LastTrade& trade = **last;
  double entry = trade.entry_avg_price;
  if (auto rule = check_excursion(entry, x.high_price, x.low_price)) {
    VLOG_FIELDS(velto_log::Level::Warn, kTarget,
                VLOG_FIELD_LIST(field("trade_id", escape_control(trade.id)),
                                field("high", decimal(x.high_price)), field("low", decimal(x.low_price)),
                                field("entry_avg", decimal(entry)), field("rule", *rule)),
                "implausible hold excursion dropped (scaled-price guard)");
    return;
  }

  roundtrip::PointSize ps;
  {
    std::lock_guard lock(state.engine->mutex);
    ps = roundtrip::point_size(state.engine->engine.roots, p.instrument);
  }
  double divisor = std::isfinite(ps.size) && ps.size > 0 ? ps.size : 1.0;

  bool is_long = trade.direction == Direction::Long;
  double favourable = is_long ? x.high_price - entry : entry - x.low_price;
  double adverse = is_long ? x.low_price - entry : entry - x.high_price;
  const auto& mfe_ts = is_long ? x.high_ts : x.low_ts;
  const auto& mae_ts = is_long ? x.low_ts : x.high_ts;
  double mfe = std::max(favourable / divisor, 0.0);
  double mae = std::min(adverse / divisor, 0.0);
  auto text = [](const std::optional<velto_time::Instant>& t) -> std::optional<std::string> {
    if (!t) return std::nullopt;
    return store::to_rfc3339(*t);
  };

  if (auto set =
          store::set_excursion(*state.store, trade.id, mfe, text(mfe_ts), mae, text(mae_ts), x.partial);
      !set) {
    VLOG_WARN(kTarget, "attach hold excursion failed: {}", set.error().chain());
    return;
  }
  VLOG_FIELDS(velto_log::Level::Info, kTarget,
              VLOG_FIELD_LIST(field("trade_id", escape_control(trade.id)), field("mfe", mfe),
                              field("mae", mae), field("partial", x.partial)),
              "attached hold excursion to closed trade");
}

}  // namespace

std::optional<std::string> check_excursion(double entry, double high, double low) {
  if (!(std::isfinite(entry) && entry > 0)) return std::nullopt;
  if (!std::isfinite(high) || !std::isfinite(low))
    return "non-finite excursion extreme (high=" + decimal(high) + ", low=" + decimal(low) + ")";
  double lower = 0.1 * entry;
  double upper = entry * 10;
  auto inside = [&](double v) { return lower <= v && v <= upper; };
  if (inside(high) && inside(low)) return std::nullopt;
  bool high_out = !inside(high);
  return "excursion " + std::string(high_out ? "high" : "low") + "=" + decimal(high_out ? high : low) +
         " is outside the 0.1x-10x plausibility band of entry " + decimal(entry) + " (" + decimal(lower) +
         ".." + decimal(upper) + "); looks like a scaled price";
}

Answer post_position(ApiState& state, const Headers& headers, BodyRead<PositionBody> body) {
  if (!bearer_ok(headers, state.token)) return detail::unauthorized();
  if (!body) return reject_body(kPositionCode, body.error());
  PositionBody& p = *body;

  identify_sidecar(state, headers, true);
  VLOG_FIELDS(velto_log::Level::Info, kTarget,
              VLOG_FIELD_LIST(field("instrument", escape_control(p.instrument)),
                              field("account", mask_account(p.account)),
                              field("net_position", p.net_position), field("average_price", p.average_price),
                              field("ts", velto_time::to_rfc3339(p.timestamp))),
              "position snapshot received");

  if (auto why = validate_position(p)) {
    VLOG_FIELDS(velto_log::Level::Warn, kTarget, VLOG_FIELD_LIST(field("detail", *why)),
                "rejecting invalid position snapshot (400)");
    return detail::invalid(kPositionCode, *why);
  }
  clamp_future_position(state, p, headers, state.now ? state.now() : velto_time::Instant::now());

  if (auto stored = store::upsert_position_snapshot(*state.store, p.account, p.instrument, p.net_position,
                                                    p.average_price, p.timestamp);
      !stored) {
    VLOG_ERROR(kTarget, "persist position snapshot failed: {}", stored.error().chain());
    return detail::internal_error();
  }

  bool changed;
  {
    std::lock_guard lock(state.engine->mutex);
    changed = roundtrip::reconcile_position(state.engine->engine, p.instrument, p.account, p.net_position,
                                            p.average_price, p.timestamp);
  }

  if (p.net_position == 0 && p.excursion) attach_excursion(state, p, *p.excursion);

  return json_response(
      202, vj::Value::object({{"status", vj::Value("reconciled")}, {"changed", vj::Value(changed)}}));
}

}  // namespace qz_core::api
