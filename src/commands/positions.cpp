#include "commands/positions.hpp"

#include <mutex>

#include "qz_core/roundtrip/engine.hpp"
#include "velto_json/writer.hpp"
#include "velto_time/time.hpp"

namespace app::commands {

namespace {

namespace roundtrip = qz_core::roundtrip;

Answer list_open_positions(const PositionsContext& ctx) {
  std::vector<roundtrip::OpenPosition> open;
  {
    std::lock_guard lock(ctx.engine->mutex);
    open = roundtrip::open_positions(ctx.engine->engine);
  }
  std::string out;
  velto_json::Writer w(out);
  w.begin_array();
  for (const auto& p : open) {
    w.begin_object()
        .key("instrument")
        .string(p.instrument)
        .key("account")
        .string(p.account)
        .key("direction")
        .string(qz_core::direction_text(p.direction))
        .key("size")
        .integer(p.size)
        .key("entry_ts")
        .string(velto_time::to_rfc3339_z(p.entry_ts))
        .end_object();
  }
  w.end_array();
  return Answer::json(std::move(out));
}

// Journaled first, so a failed write leaves the engine and the page as they were; the engine
// lock is held for the reconciliation alone.
Answer flatten_position(const PositionsContext& ctx, const std::string& instrument,
                        const std::string& account) {
  const auto now = velto_time::Instant::now();
  if (auto st = qz_core::store::upsert_position_snapshot(*ctx.store, account, instrument, 0, 0.0, now); !st)
    return Answer::from(st.error());
  {
    std::lock_guard lock(ctx.engine->mutex);
    (void)roundtrip::reconcile_position(ctx.engine->engine, instrument, account, 0, 0.0, now);
  }
  if (ctx.events) (void)ctx.events(kPositionsChanged, velto_json::Value());
  return Answer::null();
}

}  // namespace

void bind_position_commands(Door& door, std::shared_ptr<const PositionsContext> ctx) {
  door.bind("list_open_positions", [ctx](const Call&) { return list_open_positions(*ctx); });
  door.bind("flatten_position", [ctx](const Call& c) {
    return flatten_position(*ctx, c.args.get<std::string>("instrument"), c.args.get<std::string>("account"));
  });
}

}  // namespace app::commands
