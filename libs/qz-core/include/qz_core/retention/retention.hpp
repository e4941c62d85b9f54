#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "qz_core/clip/timing.hpp"
#include "qz_core/footage/source_status.hpp"
#include "qz_core/retention/policy_channel.hpp"
#include "qz_core/roundtrip/engine.hpp"
#include "qz_core/settings/settings.hpp"
#include "qz_core/trade.hpp"
#include "velto_base/error.hpp"
#include "velto_time/time.hpp"

// Footage retention: the prune cycle over the sessions root (one folder per session, in each one
// folder per source with its segments, index.jsonl and source.json), and the loop that runs it at
// start and then every hour. Files whose name ends in ".mp4" or ".m4a" (exactly) count as footage,
// video and sound alike; a session folder holding an entry named ".pinned" is never pruned. Nothing below the
// sessions root is ever reached through a symbolic link.
namespace qz_core::retention {

// One footage file found by the scan.
struct RetentionEntry {
  std::filesystem::path path;  // the sessions root joined with the names met on the way down
  std::string session;         // the session folder's name; empty when it is not UTF-8
  std::uint64_t size_bytes = 0;
  velto_time::Instant modified;  // last write
  bool pinned = false;

  friend bool operator==(const RetentionEntry&, const RetentionEntry&) = default;
};

// Last-write times from `from` to `until`, both included.
struct ModifiedRange {
  velto_time::Instant from;
  velto_time::Instant until;

  friend bool operator==(const ModifiedRange&, const ModifiedRange&) = default;
};

// What a cycle must not delete besides pinned sessions.
struct RetentionProtection {
  // Footage of this session (exact text) is protected: the one being recorded.
  std::optional<std::string> active_session;
  // Footage last written at or after this instant is protected: an open position may need it.
  std::optional<velto_time::Instant> cutoff;
  // Footage last written within one of these ranges is protected: a clip still pending needs it.
  std::vector<ModifiedRange> pending;
  // The session the recorder may still write into (recording, lost or suspended sources). Its
  // folder is never removed, even while it holds no footage yet.
  std::optional<std::string> live_session;

  friend bool operator==(const RetentionProtection&, const RetentionProtection&) = default;
};

struct PruneOutcome {
  std::uint64_t segments_pruned = 0;
  std::uint64_t bytes_freed = 0;

  friend bool operator==(const PruneOutcome&, const PruneOutcome&) = default;
};

// ---- The prune cycle ---------------------------------------------------------------------

// One cycle: scan, choose by age and size, delete, repair the indexes of the folders touched and
// remove the session folders left without footage. Fails when the sessions root cannot be listed
// (at the scan, "read sessions_root", or at the sweep). A root that does not exist prunes nothing.
velto_base::Result<PruneOutcome> prune(const std::filesystem::path& sessions_root,
                                       const settings::RetentionPolicy& policy,
                                       const RetentionProtection& protection, velto_time::Instant now);

// Every footage file under the sessions root, in listing order. Symbolic links are skipped, files
// directly in the root ignored, an unreadable session is skipped with a warning (keeping what was
// already collected of it). Empty when the root does not exist or cannot be examined; fails with
// "read sessions_root" when it cannot be listed.
velto_base::Result<std::vector<RetentionEntry>> scan_sessions(const std::filesystem::path& sessions_root);

// Appends the footage files below `folder` (walked recursively, links skipped) to `out`. Fails
// with the error of the first folder that cannot be listed; what was appended before stays.
velto_base::Status collect_segments(const std::filesystem::path& folder, const std::string& session,
                                    bool pinned, std::vector<RetentionEntry>& out);

// The paths to delete, in the order of `entries`. Age rule: an evictable file older than the
// maximum age (strictly). Size rule: while the evictable bytes left exceed the cap minus the
// protected bytes, the oldest evictable file (ties by path, component by component) is chosen.
// Pinned files count in neither sum.
std::vector<std::filesystem::path> select_victims(std::span<const RetentionEntry> entries,
                                                  const settings::RetentionPolicy& policy,
                                                  const RetentionProtection& protection,
                                                  velto_time::Instant now);

// Deletes each path that lies canonically under the sessions root (a path with "..", one that
// cannot be resolved or one outside the root is refused with a warning), rewrites the index of
// each folder it deleted from without the lines of missing files, then removes the session
// folders left with no footage and no pin. The sweep keeps the protection's active and live
// sessions and one whose folders changed within the last 15 minutes unless this call emptied it
// (a recording just started). A link in a victim's place is kept, never what it points to.
// Fails only when the sessions root cannot be listed for the sweep.
velto_base::Result<PruneOutcome> delete_victims(std::span<const std::filesystem::path> paths,
                                                const std::filesystem::path& sessions_root,
                                                const RetentionProtection& protection);

// True when the folder's tree holds an entry named "*.mp4", "*.m4a" or ".pinned" (links not followed);
// false when it cannot be listed.
bool holds_footage_or_pin(const std::filesystem::path& folder);

// The bytes of every file below the folder (links not followed), saturating at 2^64 - 1; 0 when
// it cannot be listed.
std::uint64_t dir_size(const std::filesystem::path& folder);

// Removes one session folder with everything in it. The id must be a version-4 UUID (a bare
// folder name); anything else is refused. Nothing there is success. Errors: "remove session dir".
// Whether the session may be removed (not the one being recorded) is the caller's to check.
velto_base::Status remove_session_dir(const std::filesystem::path& sessions_root,
                                      std::string_view session_id);

// ---- The loop ----------------------------------------------------------------------------

inline constexpr std::chrono::seconds kPeriod{3600};

// The earliest entry instant among the open positions; none when no position is open. The caller
// holds the engine's lock.
std::optional<velto_time::Instant> oldest_open_entry(const roundtrip::RoundTripEngine& engine);

// oldest_entry - (lead_in_secs + segment_secs) seconds; none when the sum leaves 64 bits, exceeds
// +-9,223,372,036,854,775 s, or the result is not a representable instant.
std::optional<velto_time::Instant> protection_cutoff(velto_time::Instant oldest_entry,
                                                     std::int64_t lead_in_secs, std::int64_t segment_secs);

// The last-write times that hold the footage of each pending trade's clip: from the window start
// less one segment to the window end plus one segment and a minute for the segment to be closed.
// Wide enough for a trade (lead-in and lead-out around entry and exit) and a tagged moment
// (its own entry and exit) alike.
std::vector<ModifiedRange> pending_ranges(std::span<const Trade> trades, const clip::ClipTiming& timing);

// The recorder's sessions as the loop sees them.
struct RecorderSessions {
  std::optional<std::string> active;  // some source is recording (status below Lost)
  std::optional<std::string> live;    // some source stands in the status map at all
  friend bool operator==(const RecorderSessions&, const RecorderSessions&) = default;
};

// Derives both from the recorder's status map and its session id; the caller holds the
// recorder's lock.
RecorderSessions recorder_sessions(const std::map<std::string, footage::SourceStatus>& statuses,
                                   const std::string& session_id);

// The loop's clock: monotonic time for the schedule, UTC for the cycle's "now".
class LoopClock {
 public:
  virtual ~LoopClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual velto_time::Instant utc_now() = 0;
  // Returns at `deadline` (at once when it has passed) with true, or with false as soon as a stop
  // is requested.
  virtual bool sleep_until(std::chrono::steady_clock::time_point deadline, std::stop_token stop) = 0;
};

std::shared_ptr<LoopClock> system_loop_clock();

struct LoopInputs {
  std::filesystem::path sessions_root;
  PolicyReceiver policy;
  // The round-trip engine and its lock; both outlive the loop.
  std::mutex* engine_mutex = nullptr;
  const roundtrip::RoundTripEngine* engine = nullptr;
  std::shared_ptr<clip::SharedClipTiming> clip_timing;
  // Reads the recorder's sessions under the recorder's lock (with recorder_sessions).
  std::function<RecorderSessions()> recorder;
  // The trades whose clips are still pending (the journal's pending_clip_trades); their footage
  // is kept. None given: no pending trade is protected.
  std::function<velto_base::Result<std::vector<Trade>>()> pending_trades;
  std::chrono::nanoseconds period = kPeriod;
  std::shared_ptr<LoopClock> clock;  // none given: the system clock
};

// Runs a cycle at once and then one every period on a fixed schedule (missed ticks run back to
// back until it has caught up; cycles never overlap), reading the live inputs at each tick.
// Returns only when `stop` is requested; a failed cycle is logged and the loop goes on.
void run_loop(LoopInputs inputs, std::stop_token stop = {});

}  // namespace qz_core::retention
