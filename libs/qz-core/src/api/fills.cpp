#include <cmath>
#include <exception>
#include <string>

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

constexpr std::string_view kFillCode = "invalid_fill";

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

  if (!body) return reject_body(kFillCode, body.error());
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
    return detail::invalid(kFillCode, *why);
  }

  clamp_future_fill(state, fill, headers, state.now ? state.now() : velto_time::Instant::now());
  return fill;
}

namespace {

// Applies the fills in order and stores them as one group: each gets its trades, or the error
// that kept it out of the journal, in which case the engine is as if it had never come.
std::vector<velto_base::Result<std::vector<Trade>>> apply_group(ApiState& state,
                                                                std::span<const Fill> fills) {
  roundtrip::RoundTripEngine& engine = state.engine->engine;
  std::vector<std::optional<velto_base::Error>> failed(fills.size());
  std::vector<std::vector<Trade>> closed(fills.size());
  std::vector<std::size_t> todo(fills.size());
  for (std::size_t i = 0; i < todo.size(); ++i)
    todo[i] = i;
  // A fill whose failure ended the whole transaction keeps its error, and the others go round
  // again without it; every round settles at least one fill.
  while (!todo.empty()) {
    std::vector<std::pair<std::size_t, roundtrip::FillUndo>> applied;
    // Nothing of this round reached the journal.
    auto undo_round = [&] {
      for (auto it = applied.rbegin(); it != applied.rend(); ++it) {
        roundtrip::undo_fill(engine, std::move(it->second));
        closed[it->first].clear();
      }
    };
    bool lost = false;
    velto_base::Status committed;
    try {
      committed = store::store_fill_group(*state.store, [&](store::FillGroup& group) {
        for (std::size_t i : todo) {
          applied.emplace_back(i, roundtrip::undo_point(engine, fills[i]));
          closed[i] = roundtrip::apply_fill(engine, fills[i]);
          if (auto added = group.add(fills[i], closed[i]); !added) {
            roundtrip::undo_fill(engine, std::move(applied.back().second));
            applied.pop_back();
            closed[i].clear();
            failed[i] = added.error();
            if (group.lost()) {
              lost = true;
              return added;
            }
          }
        }
        return velto_base::Status{};
      });
    } catch (...) {
      undo_round();
      throw;
    }
    if (committed) break;
    undo_round();
    if (!lost) {
      for (std::size_t i : todo)
        if (!failed[i]) failed[i] = committed.error();
    }
    std::erase_if(todo, [&](std::size_t i) { return failed[i].has_value(); });
  }

  std::vector<velto_base::Result<std::vector<Trade>>> out;
  out.reserve(fills.size());
  for (std::size_t i = 0; i < fills.size(); ++i) {
    if (failed[i])
      out.emplace_back(std::unexpected(std::move(*failed[i])));
    else
      out.emplace_back(std::move(closed[i]));
  }
  return out;
}

Answer stored_answer(ApiState& state, const Fill& fill, velto_base::Result<std::vector<Trade>> closed) {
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
    if (!state.clip_jobs) continue;
    // The trade is stored pending, and the start-up sweep cuts a pending trade: a job that cannot
    // start leaves the fill's answer, and the rest of its turn, as they are.
    std::string trade_id = trade.id;
    try {
      state.clip_jobs->spawn(std::move(trade));
    } catch (const std::exception& e) {
      VLOG_ERROR(kTarget, "starting the clip job of trade {} failed: {}", trade_id, e.what());
    }
  }

  // The one answer of every stored fill, written out once rather than built per request.
  static const std::string accepted = vj::to_string(vj::Value::object({{"status", vj::Value("accepted")}}));
  return Answer{202, accepted, {}};
}

}  // namespace

std::vector<Answer> store_fills(ApiState& state, std::span<const Fill> fills) {
  // The fills and the trades they close are stored before the answers, with the engine's lock held
  // throughout: a crash leaves a fill with its trades or neither, and a fill answered 500 leaves the
  // engine as if it had not come, so that the sender's retry is not taken for a duplicate.
  std::vector<velto_base::Result<std::vector<Trade>>> closed;
  {
    std::lock_guard lock(state.engine->mutex);
    if (fills.size() == 1) {
      // Alone, a fill without trades needs no transaction.
      closed.push_back(roundtrip::apply_fill_stored(
          state.engine->engine, fills[0], [&](const Fill& f, std::span<const Trade> trades) {
            return store::insert_fill_with_trades(*state.store, f, trades);
          }));
    } else {
      closed = apply_group(state, fills);
    }
  }
  std::vector<Answer> answers;
  answers.reserve(fills.size());
  for (std::size_t i = 0; i < fills.size(); ++i)
    answers.push_back(stored_answer(state, fills[i], std::move(closed[i])));
  return answers;
}

}  // namespace qz_core::api
