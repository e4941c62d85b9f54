#include <algorithm>
#include <map>

#include "orchestrator/support.hpp"
#include "qz_core/footage/index.hpp"
#include "qz_core/footage/scan.hpp"
#include "qz_core/label.hpp"
#include "qz_core/recovery/recovery.hpp"
#include "qz_core/store/store.hpp"
#include "velto_log/log.hpp"

namespace qz_core::recovery {

namespace {

constexpr const char* kTarget = "qz_core::recovery";
using velto_time::Instant;

// Whole seconds of [a_start, a_end] within [b_start, b_end], truncated toward zero; 0 when they
// do not overlap.
std::int64_t overlap_secs(Instant a_start, Instant a_end, Instant b_start, Instant b_end) {
  auto d = velto_time::difference(std::max(a_start, b_start), std::min(a_end, b_end));
  if (d <= std::chrono::nanoseconds::zero()) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// The session that holds most of the source's footage in the window; on a tie the id last in
// text order. None when the source has no spans.
std::optional<std::string> chosen_session(const footage::FootageSource& source,
                                          const orchestrator::ClipWindow& w) {
  std::map<std::string, std::int64_t> totals;
  for (const auto& span : source.spans)
    totals[span.session_id] += overlap_secs(span.start_ts, span.end_ts, w.start, w.end);
  std::optional<std::string> best;
  std::int64_t best_total = 0;
  for (const auto& [session, total] : totals) {  // ascending ids: a later equal total wins
    if (!best || total >= best_total) {
      best = session;
      best_total = total;
    }
  }
  return best;
}

struct SweptSources {
  std::vector<orchestrator::SessionSource> sources;
  std::vector<orchestrator::WaitedSource> segments;
};

SweptSources footage_for(const std::filesystem::path& sessions_root, const orchestrator::ClipWindow& w) {
  SweptSources out;
  auto scan = footage::scan_footage(sessions_root, w.start, w.end, {});
  if (!scan) {
    VLOG_WARN(kTarget, "recovery: footage scan failed under {}: {:#}", sessions_root.string(), scan.error());
    return out;
  }
  for (const footage::FootageSource& source : *scan) {
    std::optional<std::string> session = chosen_session(source, w);
    if (!session) continue;
    std::filesystem::path index = index_path(sessions_root, *session, source.source_id);
    auto segments = footage::read_index(index);
    if (!segments) {
      VLOG_WARN(kTarget, "recovery: skipping unreadable index {}: {:#}", index.string(), segments.error());
      continue;
    }
    std::vector<footage::Segment> kept;
    for (const footage::Segment& s : *segments) {
      if (s.start_ts < w.end && s.end_ts > w.start) kept.push_back(s);
    }
    if (kept.empty()) continue;
    std::stable_sort(kept.begin(), kept.end(), [](const footage::Segment& a, const footage::Segment& b) {
      return a.start_ts != b.start_ts ? a.start_ts < b.start_ts : a.seq < b.seq;
    });
    const bool covered =
        std::any_of(kept.begin(), kept.end(), [&](const footage::Segment& s) { return s.end_ts >= w.end; }) &&
        std::any_of(kept.begin(), kept.end(),
                    [&](const footage::Segment& s) { return s.start_ts <= w.start; });
    // The folder is named after the recorder's id; the rows of the interrupted job carry that id.
    std::string id = orchestrator::source_id_of_folder(index.parent_path(), source.source_id);
    out.sources.push_back(orchestrator::SessionSource{id, index});
    out.segments.push_back(orchestrator::WaitedSource{std::move(id), std::move(kept), !covered});
  }
  return out;
}

}  // namespace

bool is_clip_temporary(std::string_view name) {
  return name.ends_with(".cut.tmp") || name.ends_with(".mux.tmp") ||
         (name.starts_with(".mux-") && name.ends_with(".m4a"));
}

std::size_t remove_clip_temporaries(const std::filesystem::path& clips_root,
                                    std::filesystem::file_time_type before) {
  namespace fs = std::filesystem;
  std::size_t removed = 0;
  std::error_code ec;
  // The iterator does not follow links to folders.
  for (auto it =
           fs::recursive_directory_iterator(clips_root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    if (!is_clip_temporary(p.filename().native())) continue;
    std::error_code st;
    if (!fs::is_regular_file(it->symlink_status(st)) || st) continue;
    const auto written = fs::last_write_time(p, st);
    if (st || written >= before) continue;
    if (fs::remove(p, st)) ++removed;
  }
  if (ec && ec != std::errc::no_such_file_or_directory)
    VLOG_WARN(kTarget, "recovery: could not look through {} for clip temporaries: {}", clips_root.string(),
              ec.message());
  if (removed > 0)
    VLOG_FIELDS(velto_log::Level::Info, kTarget, VLOG_FIELD_LIST(velto_log::field("count", removed)),
                "recovery: removed clip temporaries left by an interrupted cut");
  return removed;
}

velto_base::Result<std::size_t> sweep_pending(store::Store& store, const std::filesystem::path& sessions_root,
                                              const std::filesystem::path& clips_root,
                                              orchestrator::ClipTiming timing) {
  remove_clip_temporaries(clips_root, std::filesystem::file_time_type::clock::now());
  std::vector<Trade> pending = VELTO_TRY(store::pending_clip_trades(store));
  if (!pending.empty())
    VLOG_FIELDS(velto_log::Level::Info, kTarget, VLOG_FIELD_LIST(velto_log::field("count", pending.size())),
                "recovery: re-running extraction for trade(s) stuck in clip_status='pending'");

  for (const Trade& trade : pending) {
    const bool tagged = trade.kind == TradeKind::TaggedMoment;
    auto job = [&]() -> velto_base::Result<std::vector<ClipRow>> {
      orchestrator::ClipWindow w = VELTO_TRY(orchestrator::stored_trade_window(trade, timing));
      SweptSources found = footage_for(sessions_root, w);
      orchestrator::ResolvedMap resolved = orchestrator::resolve_sources(found.sources, store);
      const std::string label = tagged ? label::tagged_label(trade) : label::trade_label(trade);
      return orchestrator::run_clip_job(
          {.trade = trade, .label = label, .tagged = tagged, .clips_root = clips_root, .store = store}, w,
          found.segments, resolved);
    };
    // A window out of range fails this trade's job alone.
    auto result = job();
    orchestrator::finish_clip_status(store, trade.id, result);
    if (!result) {
      VLOG_FIELDS(velto_log::Level::Warn, kTarget, VLOG_FIELD_LIST(velto_log::field("trade_id", trade.id)),
                  "recovery: extraction failed: {:#}", result.error());
    } else {
      VLOG_FIELDS(
          velto_log::Level::Info, kTarget,
          VLOG_FIELD_LIST(velto_log::field("trade_id", trade.id), velto_log::field("clips", result->size())),
          "recovery: extraction re-run complete");
    }
  }
  return pending.size();
}

}  // namespace qz_core::recovery
