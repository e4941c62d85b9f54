#include "qz_core/api_jobs.hpp"

#include "qz_core/store.hpp"
#include "velto_log/log.hpp"

namespace qz_core::api {

void spawn_clip_job(ClipJob job, orchestrator::ClipJobPool& pool) {
  // Shared so that the pool's copyable job holds it; dropping the last copy (the job done, or
  // dropped unrun) gives the in-flight share back.
  auto owned = std::make_shared<ClipJob>(std::move(job));
  pool.submit([owned] {
    auto made = orchestrator::process_trade(owned->trade, *owned->footage, owned->timing, owned->clips_root,
                                            *owned->store);
    if (!made)
      VLOG_ERROR("qz_core::api", "background process_trade failed for {}: {}", owned->trade_id,
                 made.error().chain());
    owned->guard.release();
  });
}

ProcessTradeJobs::ProcessTradeJobs(std::shared_ptr<const orchestrator::FootageView> live,
                                   std::shared_ptr<SharedClipTiming> timing, std::filesystem::path clips_root,
                                   std::shared_ptr<store::Store> store, recovery::InflightHandle inflight,
                                   orchestrator::ClipJobPool& pool)
    : live_(std::move(live)),
      timing_(std::move(timing)),
      clips_root_(std::move(clips_root)),
      store_(std::move(store)),
      inflight_(std::move(inflight)),
      pool_(pool) {}

void ProcessTradeJobs::spawn(Trade trade) {
  std::shared_ptr<const orchestrator::FootageView> view = live_;
  if (auto sources = live_->sources(); !sources.empty())
    view = std::make_shared<orchestrator::SnapshotView>(std::move(sources));
  orchestrator::ClipTiming timing;
  {
    std::lock_guard lock(timing_->mutex);
    timing = timing_->timing;
  }
  std::string id = trade.id;
  ClipJob job{std::move(trade),
              std::move(id),
              std::move(view),
              timing,
              clips_root_,
              store_,
              recovery::inflight_enter(inflight_)};
  spawn_clip_job(std::move(job), pool_);
}

}  // namespace qz_core::api
