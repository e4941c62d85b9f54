#include <fmt/format.h>

#include "orchestrator/support.hpp"
#include "qz_core/footage/index.hpp"
#include "qz_core/label.hpp"
#include "qz_core/orchestrator/orchestrator.hpp"
#include "qz_core/store/store.hpp"
#include "velto_base/uuid.hpp"
#include "velto_log/log.hpp"

namespace qz_core::orchestrator {

velto_base::Result<std::vector<ClipRow>> retro_clip(velto_time::Instant start, velto_time::Instant end,
                                                    std::span<const SessionSource> sources,
                                                    const std::optional<std::string>& note,
                                                    const std::filesystem::path& clips_root,
                                                    store::Store& store) {
  Trade moment;
  moment.id = fmt::format("tag-{}-{}", start.unix_millis(), velto_base::uuid_v4());
  moment.kind = TradeKind::TaggedMoment;
  moment.instrument = "TAG";
  moment.account = "TAG";
  moment.direction = Direction::Long;
  moment.entry_ts = start;
  moment.exit_ts = end;
  moment.note = note;
  VELTO_TRY(store_pending(store, moment));

  const std::string label = label::tagged_label(moment);

  // The scan names sources by their folders; clip rows carry the recorder's ids.
  std::vector<SessionSource> chosen;
  chosen.reserve(sources.size());
  for (const SessionSource& s : sources)
    chosen.push_back(
        SessionSource{source_id_of_folder(s.index_path.parent_path(), s.source_id), s.index_path});

  std::vector<WaitedSource> waited;
  for (const SessionSource& s : chosen) {
    auto segments = footage::read_index(s.index_path);
    if (!segments) {
      VLOG_WARN("qz_core::orchestrator", "retro: skipping unreadable index {}: {:#}", s.index_path.string(),
                segments.error());
      continue;
    }
    std::vector<footage::Segment> kept;
    bool reaches_start = false, reaches_end = false;
    for (const footage::Segment& seg : *segments) {
      if (!(seg.start_ts < end && seg.end_ts > start)) continue;
      reaches_start |= seg.start_ts <= start;
      reaches_end |= seg.end_ts >= end;
      kept.push_back(seg);
    }
    if (kept.empty()) continue;
    waited.push_back(WaitedSource{s.source_id, std::move(kept), !(reaches_start && reaches_end)});
  }

  ResolvedMap resolved = resolve_sources(chosen, store);
  auto result = run_clip_job(
      {.trade = moment, .label = label, .tagged = true, .clips_root = clips_root, .store = store},
      ClipWindow{start, end, false}, waited, resolved);
  finish_clip_status(store, moment.id, result);
  return result;
}

}  // namespace qz_core::orchestrator
