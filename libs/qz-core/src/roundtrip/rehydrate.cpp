#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "qz_core/api/account_mask.hpp"
#include "qz_core/roundtrip/engine.hpp"
#include "qz_core/store/store.hpp"
#include "roundtrip/internal.hpp"
#include "store/fill_stream.hpp"
#include "velto_log/log.hpp"

namespace qz_core::roundtrip {

namespace {
// These are the core handle's start-up lines.
constexpr const char* kTarget = "app_lib::core";
}  // namespace

namespace {

// The newest fill of each (instrument, account), as the replay goes: fills come in the order of
// their time texts, so the last one of a pair carries the pair's greatest text, which is what the
// journal's MAX per pair gives, without grouping the table a second time.
using NewestByKey = std::unordered_map<PositionKey, velto_time::Instant, PositionKeyHash>;

void note_newest(NewestByKey& newest, const Fill& fill) {
  // Storage kept from fill to fill: the lookup allocates nothing.
  thread_local PositionKey key;
  key.instrument.assign(fill.instrument);
  key.account.assign(fill.account);
  newest.insert_or_assign(key, fill.timestamp);
}

// Every stored fill into the engine in replay order, without building the trades again (they were
// stored when they closed). A journal stored in replay order is replayed as it is read; otherwise
// the engine starts over from the sorted list. The fills read, or the error.
velto_base::Result<std::size_t> replay_fills(RoundTripEngine& engine, store::Store& store,
                                             NewestByKey& newest) {
  const RoundTripEngine initial = engine;
  std::size_t count = 0;
  auto replay = [&](Fill&& fill) {
    ++count;
    note_newest(newest, fill);
    detail::replay_fill(engine, std::move(fill));
  };
  auto expect = [&](std::size_t n) { engine.seen_fill_ids.reserve(engine.seen_fill_ids.size() + n); };
  auto streamed = store::stream_fills_in_order(store, expect, replay);
  if (streamed && *streamed == store::FillStream::Complete) return count;
  engine = initial;
  newest.clear();
  count = 0;
  if (!streamed) return std::unexpected(std::move(streamed.error()));

  auto fills = VELTO_TRY(store::list_fills(store));
  engine.seen_fill_ids.reserve(engine.seen_fill_ids.size() + fills.size());
  for (Fill& fill : fills)
    replay(std::move(fill));
  return count;
}

}  // namespace

RehydrateSummary rehydrate(RoundTripEngine& engine, store::Store& store) {
  RehydrateSummary summary;

  NewestByKey newest_by_key;
  auto replayed = replay_fills(engine, store, newest_by_key);
  if (!replayed) {
    VLOG_WARN(kTarget, "CoreHandle: engine rehydrate from fills failed (continuing with empty engine): {:#}",
              replayed.error());
  } else {
    summary.fills = *replayed;
    if (summary.fills > 0)
      VLOG_INFO(kTarget, "CoreHandle: rehydrated round-trip engine from {} persisted fills", summary.fills);
  }

  // (account, instrument) -> newest fill, compared as exact texts.
  std::map<std::pair<std::string, std::string>, velto_time::Instant> newest;
  if (replayed) {
    for (auto& [key, ts] : newest_by_key)
      newest.emplace(std::pair{key.account, key.instrument}, ts);
  } else if (auto times = store::newest_fill_ts_per_key(store); !times) {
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
