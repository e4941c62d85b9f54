#pragma once

// The clip job: for one closed trade (or tagged moment) the clip window, the wait for the footage
// to cover it, one clip per recorded source cut from whole segments, the recorded sound baked into
// each video clip, one clip row per clip, and the final clip status announced. Also the retro clip
// of a chosen stretch of footage and the bounded pool the live jobs run on.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qz_core/clip/timing.hpp"
#include "qz_core/footage/scan.hpp"
#include "qz_core/footage/segment.hpp"
#include "qz_core/notify.hpp"
#include "qz_core/settings/settings.hpp"
#include "qz_core/trade.hpp"
#include "velto_base/error.hpp"
#include "velto_base/thread.hpp"
#include "velto_time/time.hpp"

namespace qz_core::store {
class Store;
}

namespace qz_core::orchestrator {

using footage::SessionSource;

// ---- Timing and the window ---------------------------------------------------------------

// A job is given a copy of the clip timing the core handle shares.
using clip::ClipTiming;

struct ClipWindow {
  velto_time::Instant start;
  velto_time::Instant end;
  bool truncated = false;  // the maximum clip length cut the window short

  friend bool operator==(const ClipWindow&, const ClipWindow&) = default;
};

// A closed trade's window: start = entry - lead-in; end = the earlier of exit + lead-out and
// start + maximum; truncated when start + maximum is strictly earlier than exit + lead-out.
// Fails with "clip window out of range" when the arithmetic leaves the years 0 to 9999.
velto_base::Result<ClipWindow> trade_window(const Trade& trade, const ClipTiming& timing);

// The window a stored trade is cut over again: a tagged moment's own entry and exit (never
// truncated), a trade's as above.
velto_base::Result<ClipWindow> stored_trade_window(const Trade& trade, const ClipTiming& timing);

// The longest one source is waited for: max(lead-out, 0) + 2 * max(segment, 1) + 2 seconds (25 s
// by default). Fails with "settle time out of range" when that overflows.
velto_base::Result<std::chrono::nanoseconds> settle_time(const ClipTiming& timing);

// ---- What a job sees of the footage ------------------------------------------------------

using SourceSegments = std::vector<std::pair<std::string, std::vector<footage::Segment>>>;

// The footage as a job sees it.
class FootageView {
 public:
  virtual ~FootageView() = default;
  // One entry per listed source whose index could be read now, segments in file order; sources
  // whose index cannot be read are left out without a word.
  virtual SourceSegments segments() const = 0;
  virtual std::vector<SessionSource> sources() const = 0;
};

// A fixed list of sources whose indexes are read anew on every call.
class SnapshotView final : public FootageView {
 public:
  explicit SnapshotView(std::vector<SessionSource> sources) : sources_(std::move(sources)) {}
  SourceSegments segments() const override { return footage::segments_of_sources(sources_); }
  std::vector<SessionSource> sources() const override { return sources_; }

 private:
  std::vector<SessionSource> sources_;
};

// One source a job cuts: its segments as last read, and whether its footage fell short of the
// window.
struct WaitedSource {
  std::string source_id;
  std::vector<footage::Segment> segments;
  bool partial = false;

  friend bool operator==(const WaitedSource&, const WaitedSource&) = default;
};

// A source's display label and process name, from its source.json and the source aliases.
struct ResolvedSource {
  std::string label;
  std::optional<std::string> process_name;

  friend bool operator==(const ResolvedSource&, const ResolvedSource&) = default;
};
using ResolvedMap = std::map<std::string, ResolvedSource>;

// The monotonic clock and the sleep of the footage wait; empty members mean the real ones.
struct WaitClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::nanoseconds)> sleep;
};

inline constexpr std::chrono::milliseconds kFootagePoll{200};

struct FootageWait {
  std::vector<footage::Segment> segments;  // the source's segments as last read (empty when not listed)
  bool reached = false;                    // one of them ends at or after the window end
};

// Re-reads the view every 200 ms until a segment of `source_id` ends at or after `end`, or
// `settle` has passed since the call began.
FootageWait wait_for_footage(const FootageView& view, std::string_view source_id, velto_time::Instant end,
                             std::chrono::nanoseconds settle, const WaitClock& clock = {});

// ---- The job -----------------------------------------------------------------------------

// Stores the trade and marks its clips 'pending', in one transaction. The fill intake stores its
// trades so (with the fill) before handing them to their jobs, so that a job that never starts is
// still re-cut by the start-up sweep; the job calls it again first thing (storing a trade twice is
// harmless).
velto_base::Status store_pending(store::Store& store, const Trade& trade);

// The whole live job: 'pending', the window, the wait source after source, the cuts, the baking,
// the rows and the final status. Runs for as long as the waits take.
velto_base::Result<std::vector<ClipRow>> process_trade(const Trade& trade, const FootageView& view,
                                                       ClipTiming timing,
                                                       const std::filesystem::path& clips_root,
                                                       store::Store& store, const WaitClock& clock = {});

// Label and process name of each source that has a source.json beside its index; a later entry
// with the same id replaces an earlier one.
ResolvedMap resolve_sources(std::span<const SessionSource> sources, store::Store& store);

// What one clip job cuts for: the trade with its label and kind (a tagged moment or not), the
// folder its clips go under and the journal its rows go into.
struct ClipJobTarget {
  const Trade& trade;
  std::string_view label;
  bool tagged = false;
  const std::filesystem::path& clips_root;
  store::Store& store;
};

// Cuts one clip per source with segments in the window into the trade's folder under
// `clips_root` and bakes the unmuted sound into each video clip; answers one row per clip, which
// finish_clip_status stores.
velto_base::Result<std::vector<ClipRow>> run_clip_job(const ClipJobTarget& job, const ClipWindow& window,
                                                      std::span<const WaitedSource> waited,
                                                      const ResolvedMap& resolved);

// 'failed' for an error, 'ready' with at least one row, else 'no_footage': stored with the rows in
// one transaction and announced on the clip-status channel in every case. When that transaction
// fails (logged) the job has failed: 'failed' is stored and announced instead (and the trade stays
// 'pending', for the start-up sweep, when even that cannot be written).
void finish_clip_status(store::Store& store, std::string_view trade_id,
                        const velto_base::Result<std::vector<ClipRow>>& result);

// ---- Retro clip --------------------------------------------------------------------------

// Records [start, end] as a tagged moment and cuts it from the chosen sources' footage as it is
// on disk, without waiting. `sources` carry the footage folder names the scan found as ids; each
// is mapped back to the recorder's source id.
velto_base::Result<std::vector<ClipRow>> retro_clip(velto_time::Instant start, velto_time::Instant end,
                                                    std::span<const SessionSource> sources,
                                                    const std::optional<std::string>& note,
                                                    const std::filesystem::path& clips_root,
                                                    store::Store& store);

// ---- Names -------------------------------------------------------------------------------

// The footage folder name of a source id: ASCII letters, digits, '_' and '-' stay, every other
// character becomes '-', one for one ("window:1234" -> "window-1234").
std::string file_safe_source_id(std::string_view source_id);

// The recorder's source id of a footage folder: the source_id of its source.json when that is
// what the folder was named after, else "window:N" for a folder "window-N", else the name itself.
std::string source_id_of_folder(const std::filesystem::path& source_folder, std::string_view folder_name);

// ---- The pool the live jobs run on -------------------------------------------------------

// Worker threads for clip jobs: a job starts at once on an idle worker or on a new one, up to
// `max_workers`; beyond that it waits in a queue, first in first out. Workers stay for the life of
// the pool. A job that throws runs the panic hooks and ends; its worker goes on.
class ClipJobPool {
 public:
  static constexpr std::size_t kDefaultMaxWorkers = 512;

  explicit ClipJobPool(std::size_t max_workers = kDefaultMaxWorkers);
  ClipJobPool(const ClipJobPool&) = delete;
  ClipJobPool& operator=(const ClipJobPool&) = delete;
  // Drops the queued jobs (destroying them releases whatever they hold), waits for the running
  // ones and joins the workers.
  ~ClipJobPool();

  // The job may own what cannot be copied (an in-flight guard, say).
  void submit(std::move_only_function<void()> job);

  std::size_t workers() const;
  std::size_t queued() const;

 private:
  void worker_loop();

  const std::size_t max_workers_;
  mutable std::mutex mu_;
  std::condition_variable work_;
  std::deque<std::move_only_function<void()>> queue_;
  std::vector<velto_base::Thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// The process-wide pool of the live clip jobs. Never destroyed: at exit the jobs still running are
// left to the in-flight wait and their trades stay 'pending' for the next start.
ClipJobPool& clip_job_pool();

}  // namespace qz_core::orchestrator
