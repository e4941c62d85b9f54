#include <map>
#include <utility>

#include "qz_core/api/account_mask.hpp"
#include "qz_core/roundtrip/engine.hpp"
#include "qz_core/store/store.hpp"
#include "roundtrip/internal.hpp"
#include "velto_log/log.hpp"

namespace qz_core::roundtrip {

namespace {
// These are the core handle's start-up lines.
constexpr const char* kTarget = "app_lib::core";
}  // namespace

RehydrateSummary rehydrate(RoundTripEngine& engine, store::Store& store) {
  RehydrateSummary summary;

  if (auto fills = store::list_fills(store); !fills) {
    VLOG_WARN(kTarget, "CoreHandle: engine rehydrate from fills failed (continuing with empty engine): {:#}",
              fills.error());
  } else {
    for (const Fill& fill : *fills)
      apply_fill(engine, fill);
    summary.fills = fills->size();
    if (summary.fills > 0)
      VLOG_INFO(kTarget, "CoreHandle: rehydrated round-trip engine from {} persisted fills", summary.fills);
  }

  // (account, instrument) -> newest fill, compared as exact texts.
  std::map<std::pair<std::string, std::string>, velto_time::Instant> newest;
  if (auto times = store::newest_fill_ts_per_key(store); !times) {
    VLOG_WARN(kTarget, "CoreHandle: newest_fill_ts_per_key failed (applying snapshots ungated): {:#}",
              times.error());
  } else {
    for (auto& t : *times)
      newest.emplace(std::pair{std::move(t.account), std::move(t.instrument)}, t.ts);
  }

  auto snapshots = store::list_position_snapshots(store);
  if (!snapshots) {
    VLOG_WARN(kTarget, "CoreHandle: applying position snapshots failed (continuing): {:#}",
              snapshots.error());
    return summary;
  }
  for (const store::PositionRow& row : *snapshots) {
    if (auto it = newest.find(std::pair{row.account, row.instrument});
        it != newest.end() && row.ts < it->second) {
      VLOG_FIELDS(velto_log::Level::Info, kTarget,
                  VLOG_FIELD_LIST(velto_log::field("account", api::mask_account(row.account)),
                                  velto_log::field("instrument", velto_log::escape_control(row.instrument))),
                  "skipping stale position snapshot (older than newest fill)");
      ++summary.stale;
      continue;
    }
    if (reconcile_position(engine, row.instrument, row.account, row.net, row.avg_price, row.ts))
      ++summary.snapshots;
  }
  if (summary.snapshots > 0)
    VLOG_INFO(kTarget, "CoreHandle: applied {} broker position snapshot(s) after rehydrate",
              summary.snapshots);
  return summary;
}

RoundTripEngine rehydrated_engine(store::Store& store) {
  RoundTripEngine engine = engine_new(default_roots());
  rehydrate(engine, store);
  return engine;
}

}  // namespace qz_core::roundtrip
