#include <algorithm>
#include <condition_variable>
#include <limits>

#include <fmt/format.h>

#include "qz_core/retention/retention.hpp"
#include "retention/common.hpp"
#include "velto_log/log.hpp"

namespace qz_core::retention {

using velto_time::Instant;

namespace {

using detail::kTarget;

// The range of the date-time type: -262144-01-01T00:00:00Z to +262143-12-31T23:59:59.999999999Z.
constexpr std::int64_t kMinSecs = -8'334'601'228'800;
constexpr std::int64_t kMaxSecs = 8'210'266'876'799;
// The largest span a signed 64-bit count of milliseconds holds, in whole seconds.
constexpr std::int64_t kMaxSpanSecs = 9'223'372'036'854'775;
// How long after its last media the recorder may take to close a segment file.
constexpr std::int64_t kSegmentCloseSecs = 60;

Instant shifted(const Instant& t, __int128 secs) {
  __int128 s = static_cast<__int128>(t.secs) + secs;
  if (s < kMinSecs) return Instant{kMinSecs, 0};
  if (s > kMaxSecs) return Instant{kMaxSecs, 999'999'999};
  return Instant{static_cast<std::int64_t>(s), t.nanos};
}

class SystemLoopClock final : public LoopClock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  Instant utc_now() override { return Instant::now(); }
  bool sleep_until(std::chrono::steady_clock::time_point deadline, std::stop_token stop) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_until(lock, stop, deadline, [] { return false; });
    return !stop.stop_requested();
  }
};

void run_tick(const LoopInputs& in, LoopClock& clock) {
  // Each input under its own lock, one after another, never during the cycle.
  const settings::RetentionPolicy policy = in.policy.current();

  RetentionProtection protection;
  if (in.engine_mutex != nullptr && in.engine != nullptr) {
    std::lock_guard engine_lock(*in.engine_mutex);
    if (auto oldest = oldest_open_entry(*in.engine)) {
      clip::ClipTiming timing = in.clip_timing ? in.clip_timing->get() : clip::ClipTiming{};
      protection.cutoff = protection_cutoff(*oldest, timing.lead_in_secs, timing.segment_secs);
      if (!protection.cutoff) {
        // A lead-in far outside any sensible range: keep everything rather than guess.
        VLOG_WARN(
            kTarget,
            "retention: protection cutoff out of range (entry {}, lead-in {} s, segment {} s); keeping all "
            "unpinned footage this cycle",
            velto_time::to_rfc3339(*oldest), timing.lead_in_secs, timing.segment_secs);
        protection.cutoff = Instant{kMinSecs, 0};
      }
    }
  }

  if (in.recorder) {
    RecorderSessions sessions = in.recorder();
    protection.active_session = std::move(sessions.active);
    protection.live_session = std::move(sessions.live);
  }

  if (in.pending_trades) {
    auto trades = in.pending_trades();
    if (!trades) {
      // Without the list the cycle cannot tell which footage a pending clip still needs.
      VLOG_WARN(kTarget, "retention: could not read the pending trades; skipping this cycle: {:#}",
                trades.error());
      return;
    }
    if (!trades->empty()) {
      clip::ClipTiming timing = in.clip_timing ? in.clip_timing->get() : clip::ClipTiming{};
      protection.pending = pending_ranges(*trades, timing);
    }
  }

  const Instant now = clock.utc_now();
  auto outcome = prune(in.sessions_root, policy, protection, now);
  if (!outcome) {
    VLOG_ERROR(kTarget, "retention: prune cycle failed: {:#}", outcome.error());
  } else if (outcome->segments_pruned > 0) {
    VLOG_INFO(kTarget, "retention: pruned {} segments, freed {} bytes", outcome->segments_pruned,
              outcome->bytes_freed);
  }
}

}  // namespace

std::optional<Instant> oldest_open_entry(const roundtrip::RoundTripEngine& engine) {
  std::optional<Instant> oldest;
  for (const auto& [key, position] : engine.positions)
    if (!oldest || position.entry_ts < *oldest) oldest = position.entry_ts;
  return oldest;
}

std::optional<Instant> protection_cutoff(Instant oldest_entry, std::int64_t lead_in_secs,
                                         std::int64_t segment_secs) {
  std::int64_t span = 0;
  if (__builtin_add_overflow(lead_in_secs, segment_secs, &span)) return std::nullopt;
  if (span > kMaxSpanSecs || span < -kMaxSpanSecs) return std::nullopt;
  __int128 secs = static_cast<__int128>(oldest_entry.secs) - span;
  if (secs < kMinSecs || secs > kMaxSecs) return std::nullopt;
  return Instant{static_cast<std::int64_t>(secs), oldest_entry.nanos};
}

std::vector<ModifiedRange> pending_ranges(std::span<const Trade> trades, const clip::ClipTiming& timing) {
  const __int128 segment = std::max<std::int64_t>(timing.segment_secs, 0);
  const __int128 before = std::max<__int128>(timing.lead_in_secs, 0) + segment;
  const __int128 after = std::max<__int128>(timing.lead_out_secs, 0) + segment + kSegmentCloseSecs;
  std::vector<ModifiedRange> ranges;
  ranges.reserve(trades.size());
  for (const Trade& t : trades) {
    const Instant& first = std::min(t.entry_ts, t.exit_ts);
    const Instant& last = std::max(t.entry_ts, t.exit_ts);
    ranges.push_back(ModifiedRange{shifted(first, -before), shifted(last, after)});
  }
  return ranges;
}

RecorderSessions recorder_sessions(const std::map<std::string, footage::SourceStatus>& statuses,
                                   const std::string& session_id) {
  RecorderSessions out;
  if (statuses.empty()) return out;
  out.live = session_id;
  if (std::any_of(statuses.begin(), statuses.end(),
                  [](const auto& kv) { return footage::is_recording(kv.second); }))
    out.active = session_id;
  return out;
}

std::shared_ptr<LoopClock> system_loop_clock() {
  return std::make_shared<SystemLoopClock>();
}

void run_loop(LoopInputs inputs, std::stop_token stop) {
  std::shared_ptr<LoopClock> clock = inputs.clock ? inputs.clock : system_loop_clock();
  const auto period = inputs.period > std::chrono::nanoseconds::zero() ? inputs.period : kPeriod;
  // A fixed schedule: the first tick at once, then every period after it. A cycle or a stall
  // that outlasts the period leaves deadlines in the past, and those ticks run back to back.
  auto next = clock->now();
  while (clock->sleep_until(next, stop)) {
    run_tick(inputs, *clock);
    next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
  }
}

}  // namespace qz_core::retention
