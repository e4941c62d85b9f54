#pragma once

// The local API service: the thread body that builds the worker threads, binds the loopback
// port, publishes the endpoint file and serves the router until the process ends.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "qz_core/api/jobs.hpp"
#include "qz_core/api/registry.hpp"
#include "qz_core/clip/timing.hpp"
#include "qz_core/orchestrator/orchestrator.hpp"
#include "qz_core/recovery/recovery.hpp"
#include "qz_core/roundtrip/engine.hpp"
#include "qz_core/sidecar/endpoint.hpp"
#include "qz_core/store/store.hpp"
#include "velto_base/error.hpp"
#include "velto_json/value.hpp"

namespace qz_core::api {

// The round-trip engine behind the one mutex that all its users share.
struct SharedEngine {
  std::mutex mutex;
  roundtrip::RoundTripEngine engine;
};

// What identification remembers for the whole process: the identities seen (sorted by bytes),
// the sidecars already warned about a future-stamped fill, and whether the missing-identity
// warning was given.
class IdentityLog {
 public:
  // True when `identity` was not in the set yet.
  bool insert_identity(std::string_view identity);
  std::vector<std::string> identities() const;
  // True the first time for `label`.
  bool first_clamp_warning(std::string_view label);
  // True for the first caller only.
  bool first_missing_identity() { return !missing_warned_.exchange(true); }

 private:
  mutable std::mutex seen_mu_;
  std::set<std::string, std::less<>> seen_;
  std::mutex warned_mu_;
  std::set<std::string, std::less<>> warned_;
  std::atomic<bool> missing_warned_{false};
};

// The process-wide one.
IdentityLog& process_identity_log();

// Emits a named event with a JSON payload to every web view; may be called from any thread.
using EventSink = std::function<velto_base::Status(std::string_view event, const velto_json::Value& payload)>;

inline constexpr std::string_view kWarningEvent = "recording://warning";
inline constexpr std::string_view kTradeCaptureDown = "trade-capture-down";
inline constexpr std::string_view kRuntimeFailedDetail =
    "Trade capture failed to start (internal error). Fills and positions won't be recorded this session — "
    "please restart Velto.";
inline constexpr std::string_view kPortsBusyDetail =
    "Trade capture is unavailable — the local port is in use by another program, so fills and positions "
    "won't "
    "be recorded this session. Close the other program and restart Velto.";

// What the API thread is given. Shared members are shared, not copied.
// How long a connection may take: to begin its next request (idle), to be read, handled and
// answered once the request begins (one deadline for all of it, however the bytes arrive), and
// to drain after its last answer before it closes.
struct ConnectionTimeouts {
  std::chrono::milliseconds idle{180'000};
  std::chrono::milliseconds request{30'000};
  std::chrono::milliseconds linger{2'000};
};

struct ServiceInputs {
  EventSink events;
  std::filesystem::path data_dir;
  std::filesystem::path clips_root;
  std::string token;
  std::shared_ptr<SharedEngine> engine;
  std::shared_ptr<store::Store> store;
  // The application's live view of what is being recorded.
  std::shared_ptr<const orchestrator::FootageView> footage;
  std::shared_ptr<const clip::SharedClipTiming> clip_timing;  // the core handle's; none: the defaults
  recovery::InflightHandle inflight;
  // Where closed trades go; empty: their clip jobs over the members above.
  std::shared_ptr<ClipJobs> clip_jobs;

  // The ports tried, in order.
  std::vector<std::uint16_t> candidates = sidecar::bind_candidates();
  // Worker threads serving connections; 0 is one per logical processor.
  std::size_t worker_threads = 0;
  // Ends the service (the application never asks; tests do).
  std::stop_token stop;
  // Told the bound port once the service accepts connections.
  std::function<void(std::uint16_t port)> on_serving;
  // The current UTC time; empty is the system clock.
  std::function<velto_time::Instant()> now;
  IdentityLog* identity_log = &process_identity_log();
  SidecarRegistries* registries = &api::registries();
  ConnectionTimeouts timeouts;
};

// The body of the API thread; returns when the API has ended or could not start. Nothing
// restarts it.
void api_thread_main(ServiceInputs inputs);

// What the start-up re-cut of clips left pending is given.
struct RecoveryInputs {
  std::filesystem::path clips_root;
  std::filesystem::path sessions_root;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<const clip::SharedClipTiming> clip_timing;  // the core handle's; none: the defaults
  recovery::InflightHandle inflight;
};

// The body of the recovery thread: one sweep of the trades left 'pending', counted in flight
// while it runs.
void recovery_sweep_task(RecoveryInputs inputs);

}  // namespace qz_core::api
