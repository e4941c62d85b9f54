#pragma once

// The telemetry tasks on the async runtime: the sender posts batches of the spool to the intake
// every 30 s, the heartbeat records whether Velto is recording every 60 s.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "qz_report/intake/intake.hpp"
#include "qz_telemetry/spool/spool.hpp"
#include "qz_telemetry/telemetry.hpp"
#include "velto_base/error.hpp"

namespace qz_telemetry::sender {

using UploadConfig = qz_report::intake::UploadConfig;

// The build's intake settings (shared with the report upload); none without a build token.
std::optional<UploadConfig> upload_config();

// The sender's client: connecting limited to 10 s ("build telemetry http client" when it cannot
// be made).
velto_base::Result<std::shared_ptr<const qz_report::intake::Client>> http_client(
    const qz_report::intake::Transport& transport);

// Asks a loop to end at its next wait. The blocking request of a tick is never cut short: it
// ends within its own time limit, and the loop then ends.
class StopRequest {
 public:
  void request();
  bool requested() const;

 private:
  friend class Ticker;
  mutable std::mutex mu_;
  bool requested_ = false;
  std::function<void()> wake_;  // the waiting ticker's, while it lives
};

// A periodic timer: the first tick at once, then one every period; a tick taken late moves the
// next one a whole period after it, so missed ticks never come in a burst. Its executor must be
// a strand (or a single thread) that the stop's wake-up can be posted to.
class Ticker {
 public:
  Ticker(boost::asio::any_io_executor executor, std::chrono::nanoseconds period,
         std::shared_ptr<StopRequest> stop = nullptr);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  // Waits for the next tick; false once a stop was requested.
  boost::asio::awaitable<bool> tick();

 private:
  boost::asio::steady_timer timer_;
  std::chrono::nanoseconds period_;
  std::optional<std::chrono::steady_clock::time_point> next_;
  std::shared_ptr<StopRequest> stop_;
  std::shared_ptr<bool> alive_;
};

struct SenderOptions {
  std::chrono::nanoseconds period = std::chrono::seconds(30);
  // The whole of one request, answer included.
  std::chrono::milliseconds request_limit{30'000};
  std::size_t batch_size = 500;
  qz_report::intake::Transport transport = qz_report::intake::build_transport();
  // Where the blocking request runs (the runtime's blocking pool).
  boost::asio::any_io_executor blocking;
  spool::Spool* spool = &spool::process_spool();
  std::shared_ptr<StopRequest> stop;
};

// Posts up to 500 events of the spool to "{base}/ingest-events" at every tick, with the build
// token; any status outside 400-599 acknowledges the batch. Runs until its stop is requested.
boost::asio::awaitable<void> sender_loop(UploadConfig config, SenderOptions options);

struct HeartbeatOptions {
  std::chrono::nanoseconds period = std::chrono::seconds(60);
  Telemetry* telemetry = &process_telemetry();
  std::shared_ptr<StopRequest> stop;
};

// Records "app_heartbeat" {"recording_active": …} at every tick. Runs until its stop is requested.
boost::asio::awaitable<void> heartbeat_loop(std::function<bool()> recording_active, HeartbeatOptions options);

// The two running tasks; stop() ends them at their next wait (a request in flight finishes
// first). Dropping the handle leaves them running.
class Tasks {
 public:
  Tasks();
  ~Tasks();
  Tasks(Tasks&&) noexcept;
  Tasks& operator=(Tasks&&) noexcept;
  void stop();

 private:
  friend Tasks start_tasks(boost::asio::any_io_executor, std::function<bool()>, std::optional<UploadConfig>,
                           SenderOptions, HeartbeatOptions);
  std::vector<std::shared_ptr<StopRequest>> stops_;
};

// The setup step: without a configuration the info line "telemetry: no build token; events spool
// locally only (dev build)", else the sender; the heartbeat in both cases. Both on `tasks`; the
// sender's request on options.blocking (`tasks` when that is empty).
Tasks start_tasks(boost::asio::any_io_executor tasks, std::function<bool()> recording_active,
                  std::optional<UploadConfig> config = upload_config(), SenderOptions sender = {},
                  HeartbeatOptions heartbeat = {});

}  // namespace qz_telemetry::sender
