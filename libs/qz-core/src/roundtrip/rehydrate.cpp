#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "qz_core/api/account_mask.hpp"
#include "qz_core/roundtrip/engine.hpp"
#include "qz_core/store/store.hpp"
#include "roundtrip/internal.hpp"
#include "store/fill_stream.hpp"
#include "velto_base/thread.hpp"
#include "velto_log/log.hpp"

namespace qz_core::roundtrip {

namespace {
// These are the core handle's start-up lines.
constexpr const char* kCoreTarget = "app_lib::core";
}  // namespace

namespace {

// The newest fill of each (instrument, account), as the replay goes: fills come in the order of
// their time texts, so the last one of a pair carries the pair's greatest text, which is what the
// journal's MAX per pair gives, without grouping the table a second time.
using NewestByKey = boost::unordered_flat_map<PositionKey, velto_time::Instant, PositionKeyHash>;

void note_newest(NewestByKey& newest, const Fill& fill) {
  // Storage kept from fill to fill: the lookup allocates nothing.
  thread_local PositionKey key;
  key.instrument.assign(fill.instrument);
  key.account.assign(fill.account);
  newest.insert_or_assign(key, fill.timestamp);
}

// The fills of a journal stream, handed from the thread that reads them to the one that replays
// them, a run of rows at a time and in their order. The reader only steps and copies; checking and
// parsing each row is left to the replay, which balances the two threads' work on start-up's two
// cores. A few runs are in flight at most.
class FillHandOver {
 public:
  using Outcome = velto_base::Result<store::FillStream>;

  // ---- the reader's side ----
  void expect(std::size_t n) {
    std::lock_guard lock(mu_);
    expected_ = n;
  }
  // Takes the run's rows, leaving it empty; false once the replay has stopped.
  bool put(store::FillRows& run) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ready_.size() < kInFlight || abandoned_; });
    if (abandoned_) return false;
    ready_.emplace_back();
    std::swap(ready_.back(), run);
    if (!spare_.empty()) {
      std::swap(run, spare_.back());
      spare_.pop_back();
    }
    cv_.notify_all();
    return true;
  }
  // The replay ends after what was sent.
  void finish(Outcome outcome) {
    std::lock_guard lock(mu_);
    outcome_ = std::move(outcome);
    finished_ = true;
    cv_.notify_all();
  }
  void fail(std::exception_ptr thrown) {
    std::lock_guard lock(mu_);
    thrown_ = std::move(thrown);
    finished_ = true;
    cv_.notify_all();
  }

  // ---- the replay's side ----
  // The next run into `run` (whose storage goes back to the reader); false once the reader has
  // finished and everything it sent is taken.
  bool take(store::FillRows& run) {
    std::unique_lock lock(mu_);
    run.clear();
    spare_.push_back(std::move(run));
    cv_.wait(lock, [&] { return !ready_.empty() || finished_; });
    if (ready_.empty()) return false;
    run = std::move(ready_.front());
    ready_.pop_front();
    cv_.notify_all();
    return true;
  }
  // How many fills the reader expects; known once the first run has come.
  std::size_t expected() {
    std::lock_guard lock(mu_);
    return expected_;
  }
  // The replay stopped early: the reader stops instead of waiting for room.
  void abandon() {
    std::lock_guard lock(mu_);
    abandoned_ = true;
    cv_.notify_all();
  }
  // Once take() has answered false: how the stream ended, or what the reader threw.
  Outcome outcome() {
    std::lock_guard lock(mu_);
    if (thrown_) std::rethrow_exception(thrown_);
    return std::move(*outcome_);
  }

 private:
  static constexpr std::size_t kInFlight = 4;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<store::FillRows> ready_;
  std::vector<store::FillRows> spare_;
  std::size_t expected_ = 0;
  bool finished_ = false;
  bool abandoned_ = false;
  std::optional<Outcome> outcome_;
  std::exception_ptr thrown_;
};

// Replays a run of rows; false at a row that cannot be read.
using ReplayRun = std::function<bool(const store::FillRows&)>;

// The journal's fills in storage order into `replay`, read on a thread of its own while this one
// replays; nullopt when that thread cannot be started. Takes the store's lock as the stream does.
std::optional<FillHandOver::Outcome> stream_beside(store::Store& store,
                                                   const std::function<void(std::size_t)>& expect,
                                                   const ReplayRun& replay) {
  FillHandOver hand_over;
  auto reader = velto_base::spawn_thread({.name = "replay-read"}, [&] {
    try {
      hand_over.finish(store::stream_fills_in_order(
          store, [&](std::size_t n) { hand_over.expect(n); },
          [&](store::FillRows& run) { return hand_over.put(run); }));
    } catch (...) {
      hand_over.fail(std::current_exception());
    }
  });
  if (!reader) return std::nullopt;
  store::FillRows run;
  bool expected = false, readable = true;
  try {
    while (readable && hand_over.take(run)) {
      if (!std::exchange(expected, true)) expect(hand_over.expected());
      readable = replay(run);
    }
  } catch (...) {
    hand_over.abandon();
    reader->join();
    throw;
  }
  if (!readable) hand_over.abandon();
  reader->join();
  FillHandOver::Outcome outcome = hand_over.outcome();
  if (!readable && outcome) return store::FillStream::Unreadable;
  return outcome;
}

// Every stored fill into the engine in replay order, without building the trades again (they were
// stored when they closed). A journal stored in replay order is replayed as it is read; otherwise
// (or when a row cannot be read) the engine starts over from list_fills. The fills read, or the
// error.
velto_base::Result<std::size_t> replay_fills(RoundTripEngine& engine, store::Store& store,
                                             NewestByKey& newest) {
  const RoundTripEngine initial = engine;
  std::size_t count = 0;
  auto replay = [&](std::span<const Fill> fills) {
    count += fills.size();
    for (const Fill& fill : fills)
      note_newest(newest, fill);
    detail::replay_run(engine, fills);
  };
  std::vector<Fill> rows;  // their storage kept from run to run
  auto replay_run = [&](const store::FillRows& run) {
    if (rows.size() < run.size()) rows.resize(run.size());
    for (std::size_t i = 0; i < run.size(); ++i)
      if (!run.read(i, rows[i])) return false;
    replay(std::span<const Fill>(rows.data(), run.size()));
    return true;
  };
  auto expect = [&](std::size_t n) { engine.seen_fill_ids.reserve(engine.seen_fill_ids.size() + n); };
  std::optional<FillHandOver::Outcome> beside = stream_beside(store, expect, replay_run);
  FillHandOver::Outcome streamed =
      beside ? std::move(*beside) : store::stream_fills_in_order(store, expect, [&](store::FillRows& run) {
        return replay_run(run);
      });
  if (streamed && *streamed == store::FillStream::Complete) return count;
  engine = initial;
  newest.clear();
  count = 0;
  if (!streamed) return std::unexpected(std::move(streamed.error()));

  const std::vector<Fill> fills = VELTO_TRY(store::list_fills(store));
  engine.seen_fill_ids.reserve(engine.seen_fill_ids.size() + fills.size());
  constexpr std::size_t kRun = 1024;
  for (std::size_t at = 0; at < fills.size(); at += kRun)
    replay(std::span<const Fill>(fills).subspan(at, std::min(kRun, fills.size() - at)));
  return count;
}

}  // namespace

RehydrateSummary rehydrate(RoundTripEngine& engine, store::Store& store) {
  RehydrateSummary summary;

  NewestByKey newest_by_key;
  auto replayed = replay_fills(engine, store, newest_by_key);
  if (!replayed) {
    VLOG_WARN(kCoreTarget,
              "CoreHandle: engine rehydrate from fills failed (continuing with empty engine): {:#}",
              replayed.error());
  } else {
    summary.fills = *replayed;
    if (summary.fills > 0)
      VLOG_INFO(kCoreTarget, "CoreHandle: rehydrated round-trip engine from {} persisted fills",
                summary.fills);
  }

  // (account, instrument) -> newest fill, compared as exact texts.
  std::map<std::pair<std::string, std::string>, velto_time::Instant> newest;
  if (replayed) {
    for (auto& [key, ts] : newest_by_key)
      newest.emplace(std::pair{key.account, key.instrument}, ts);
  } else if (auto times = store::newest_fill_ts_per_key(store); !times) {
    VLOG_WARN(kCoreTarget, "CoreHandle: newest_fill_ts_per_key failed (applying snapshots ungated): {:#}",
              times.error());
  } else {
    for (auto& t : *times)
      newest.emplace(std::pair{std::move(t.account), std::move(t.instrument)}, t.ts);
  }

  auto snapshots = store::list_position_snapshots(store);
  if (!snapshots) {
    VLOG_WARN(kCoreTarget, "CoreHandle: applying position snapshots failed (continuing): {:#}",
              snapshots.error());
    return summary;
  }
  for (const store::PositionRow& row : *snapshots) {
    if (auto it = newest.find(std::pair{row.account, row.instrument});
        it != newest.end() && row.ts < it->second) {
      VLOG_FIELDS(velto_log::Level::Info, kCoreTarget,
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
    VLOG_INFO(kCoreTarget, "CoreHandle: applied {} broker position snapshot(s) after rehydrate",
              summary.snapshots);
  return summary;
}

RoundTripEngine rehydrated_engine(store::Store& store) {
  RoundTripEngine engine = engine_new(default_roots());
  rehydrate(engine, store);
  return engine;
}

}  // namespace qz_core::roundtrip
