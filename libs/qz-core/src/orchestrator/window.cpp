#include <thread>

#include "qz_core/orchestrator/orchestrator.hpp"

namespace qz_core::orchestrator {

namespace {

using velto_time::Instant;

// Window instants stay within the years 0 to 9999, where the journal's texts sort as times.
const std::int64_t kMinSecs = velto_time::civil_to_unix(0, 1, 1, 0, 0, 0);
const std::int64_t kMaxSecs = velto_time::civil_to_unix(10000, 1, 1, 0, 0, 0) - 1;

std::optional<Instant> plus_secs(const Instant& t, std::int64_t secs) {
  std::int64_t out;
  if (__builtin_add_overflow(t.secs, secs, &out)) return std::nullopt;
  if (out < kMinSecs || out > kMaxSecs) return std::nullopt;
  return Instant{out, t.nanos};
}

std::optional<Instant> minus_secs(const Instant& t, std::int64_t secs) {
  std::int64_t out;
  if (__builtin_sub_overflow(t.secs, secs, &out)) return std::nullopt;
  if (out < kMinSecs || out > kMaxSecs) return std::nullopt;
  return Instant{out, t.nanos};
}

}  // namespace

velto_base::Result<ClipWindow> trade_window(const Trade& trade, const ClipTiming& timing) {
  auto start = minus_secs(trade.entry_ts, timing.lead_in_secs);
  if (!start) return velto_base::fail("clip window out of range");
  auto longest = plus_secs(*start, timing.max_clip_secs);
  auto after_exit = plus_secs(trade.exit_ts, timing.lead_out_secs);
  if (!longest || !after_exit) return velto_base::fail("clip window out of range");
  const bool truncated = *longest < *after_exit;
  return ClipWindow{*start, truncated ? *longest : *after_exit, truncated};
}

velto_base::Result<ClipWindow> stored_trade_window(const Trade& trade, const ClipTiming& timing) {
  if (trade.kind == TradeKind::TaggedMoment) return ClipWindow{trade.entry_ts, trade.exit_ts, false};
  return trade_window(trade, timing);
}

velto_base::Result<std::chrono::nanoseconds> settle_time(const ClipTiming& timing) {
  const std::int64_t lead_out = std::max<std::int64_t>(timing.lead_out_secs, 0);
  const std::int64_t segment = std::max<std::int64_t>(timing.segment_secs, 1);
  std::int64_t twice, secs;
  if (__builtin_mul_overflow(segment, 2, &twice) || __builtin_add_overflow(lead_out, twice, &secs) ||
      __builtin_add_overflow(secs, 2, &secs) ||
      secs > std::chrono::nanoseconds::max().count() / 1'000'000'000)
    return velto_base::fail("settle time out of range");
  return std::chrono::nanoseconds(std::chrono::seconds(secs));
}

FootageWait wait_for_footage(const FootageView& view, std::string_view source_id, velto_time::Instant end,
                             std::chrono::nanoseconds settle, const WaitClock& clock) {
  auto now = [&] { return clock.now ? clock.now() : std::chrono::steady_clock::now(); };
  auto sleep = [&](std::chrono::nanoseconds d) {
    if (clock.sleep) {
      clock.sleep(d);
    } else {
      std::this_thread::sleep_for(d);
    }
  };

  const auto started = now();
  for (;;) {
    FootageWait out;
    for (auto& [id, segments] : view.segments()) {
      if (id == source_id) {
        out.segments = std::move(segments);
        break;
      }
    }
    for (const footage::Segment& s : out.segments) {
      if (s.end_ts >= end) {
        out.reached = true;
        return out;
      }
    }
    if (now() - started >= settle) return out;
    sleep(kFootagePoll);
  }
}

}  // namespace qz_core::orchestrator
