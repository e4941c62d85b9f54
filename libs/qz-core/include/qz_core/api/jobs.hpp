#pragma once

// How the fill intake hands a closed trade to its clip job.

#include <filesystem>
#include <memory>
#include <string>

#include "qz_core/clip/timing.hpp"
#include "qz_core/orchestrator/orchestrator.hpp"
#include "qz_core/recovery/recovery.hpp"
#include "qz_core/trade.hpp"

namespace qz_core::store {
class Store;
}

namespace qz_core::api {

// Where the fill intake hands each closed trade: the clip job is started in the background and
// the call returns at once, never waiting for a clip.
class ClipJobs {
 public:
  virtual ~ClipJobs() = default;
  virtual void spawn(Trade trade) = 0;
};

// Everything one clip job owns for its whole run.
struct ClipJob {
  Trade trade;
  std::string trade_id;
  std::shared_ptr<const orchestrator::FootageView> footage;
  orchestrator::ClipTiming timing;
  std::filesystem::path clips_root;
  std::shared_ptr<store::Store> store;
  recovery::InflightGuard guard;
};

// Starts the job on the pool and returns at once. The job runs orchestrator::process_trade, logs
// a failure, and gives its in-flight share back on every way out.
void spawn_clip_job(ClipJob job, orchestrator::ClipJobPool& pool = orchestrator::clip_job_pool());

// The live clip jobs: each trade is cut from the sources recorded when it closed (a snapshot of
// the live view's list, or the live view itself when that list is empty), with a copy of the
// shared timing taken then (a settings save after start is seen by the next trade), counted in
// flight from before its job starts. No timing: the defaults.
class ProcessTradeJobs final : public ClipJobs {
 public:
  ProcessTradeJobs(std::shared_ptr<const orchestrator::FootageView> live,
                   std::shared_ptr<const clip::SharedClipTiming> timing, std::filesystem::path clips_root,
                   std::shared_ptr<store::Store> store, recovery::InflightHandle inflight,
                   orchestrator::ClipJobPool& pool = orchestrator::clip_job_pool());
  void spawn(Trade trade) override;

 private:
  std::shared_ptr<const orchestrator::FootageView> live_;
  std::shared_ptr<const clip::SharedClipTiming> timing_;
  std::filesystem::path clips_root_;
  std::shared_ptr<store::Store> store_;
  recovery::InflightHandle inflight_;
  orchestrator::ClipJobPool& pool_;
};

}  // namespace qz_core::api
