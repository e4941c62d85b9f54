#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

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
constexpr const char* kTarget = "app_lib::core";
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
// them, a batch at a time and in their order: reading a row costs about three times what applying
// it does, and start-up has a second core for it. A few batches are in flight at most.
class FillHandOver {
 public:
  using Outcome = velto_base::Result<store::FillStream>;

  // ---- the reader's side ----
  void expect(std::size_t n) {
    std::lock_guard lock(mu_);
    expected_ = n;
  }
  void put(Fill&& fill) {
    filling_.push_back(std::move(fill));
    if (filling_.size() == kBatch) send();
  }
  // Sends what is left; the replay ends after it.
  void finish(Outcome outcome) {
    if (!filling_.empty()) send();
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
  // The next batch into `batch` (whose storage goes back to the reader); false once the reader has
  // finished and everything it sent is taken.
  bool take(std::vector<Fill>& batch) {
    std::unique_lock lock(mu_);
    if (batch.capacity() > 0) {
      batch.clear();
      spare_.push_back(std::move(batch));
    }
    cv_.wait(lock, [&] { return !ready_.empty() || finished_; });
    if (ready_.empty()) return false;
    batch = std::move(ready_.front());
    ready_.pop_front();
    cv_.notify_all();
    return true;
  }
  // How many fills the reader expects; known once the first batch has come.
  std::size_t expected() {
    std::lock_guard lock(mu_);
    return expected_;
  }
  // The replay stopped early: the reader drops the rest instead of waiting for room.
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
  static constexpr std::size_t kBatch = 1024;
  static constexpr std::size_t kInFlight = 4;

  void send() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ready_.size() < kInFlight || abandoned_; });
    if (!abandoned_) ready_.push_back(std::move(filling_));
    filling_.clear();
    if (!spare_.empty()) {
      filling_ = std::move(spare_.back());
      spare_.pop_back();
    }
    filling_.reserve(kBatch);
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<Fill>> ready_;
  std::vector<std::vector<Fill>> spare_;
  std::vector<Fill> filling_;  // the reader's own
  std::size_t expected_ = 0;
  bool finished_ = false;
  bool abandoned_ = false;
  std::optional<Outcome> outcome_;
  std::exception_ptr thrown_;
};

// The journal's fills in storage order into `replay`, read on a thread of its own while this one
// replays; nullopt when that thread cannot be started. Takes the store's lock as the stream does.
std::optional<FillHandOver::Outcome> stream_beside(store::Store& store,
                                                   const std::function<void(std::size_t)>& expect,
                                                   const std::function<void(Fill&&)>& replay) {
  FillHandOver hand_over;
  auto reader = velto_base::spawn_thread({.name = "replay-read"}, [&] {
    try {
      hand_over.finish(store::stream_fills_in_order(
          store, [&](std::size_t n) { hand_over.expect(n); },
          [&](Fill&& fill) { hand_over.put(std::move(fill)); }));
    } catch (...) {
      hand_over.fail(std::current_exception());
    }
  });
  if (!reader) return std::nullopt;
  std::vector<Fill> batch;
  bool expected = false;
  try {
    while (hand_over.take(batch)) {
      if (!std::exchange(expected, true)) expect(hand_over.expected());
      for (Fill& fill : batch)
        replay(std::move(fill));
    }
  } catch (...) {
    hand_over.abandon();
    reader->join();
    throw;
  }
  reader->join();
  return hand_over.outcome();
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
  std::optional<FillHandOver::Outcome> beside = stream_beside(store, expect, replay);
  FillHandOver::Outcome streamed =
      beside ? std::move(*beside) : store::stream_fills_in_order(store, expect, replay);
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
