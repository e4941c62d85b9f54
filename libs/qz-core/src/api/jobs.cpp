#include "qz_core/api/jobs.hpp"

#include "qz_core/store/store.hpp"
#include "velto_log/log.hpp"

namespace qz_core::api {

void spawn_clip_job(ClipJob job, orchestrator::ClipJobPool& pool) {
  // The job owns its in-flight share: it is given back when the job ends, and also when the job
  // is dropped without running.
  pool.submit([job = std::move(job)]() mutable {
    auto made = orchestrator::process_trade(job.trade, *job.footage, job.timing, job.clips_root, *job.store);
    if (!made)
      VLOG_ERROR("qz_core::api", "background process_trade failed for {}: {}", job.trade_id,
                 made.error().chain());
    job.guard.release();
  });
}

ProcessTradeJobs::ProcessTradeJobs(std::shared_ptr<const orchestrator::FootageView> live,
                                   std::shared_ptr<const clip::SharedClipTiming> timing,
                                   std::filesystem::path clips_root, std::shared_ptr<store::Store> store,
                                   recovery::InflightHandle inflight, orchestrator::ClipJobPool& pool)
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
  const clip::ClipTiming timing = timing_ ? timing_->get() : clip::ClipTiming{};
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
