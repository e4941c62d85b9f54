#pragma once

// Every wait of the connector, in one place: the defaults are the platform rules' constants; tests
// scale them and supply their own clock.

#include <array>
#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace tradovate_connector::runtime {

// The clocks and the sleeps between attempts: the supervisor's back-off and penalty waits and its
// sign-out window, the delivery task's retries, the market-data task's back-off. The timers inside
// a session (open frame, heartbeat, liveness, connect bound) run on the steady clock itself.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  // Completes after `d` on the caller's executor; cancellable.
  virtual boost::asio::awaitable<void> sleep(std::chrono::nanoseconds d) = 0;
  // The wall clock, read only for the reconnect jitter.
  virtual std::chrono::system_clock::time_point wall_now() { return std::chrono::system_clock::now(); }
};

// The steady clock with Asio timers.
std::shared_ptr<Clock> steady_clock();

struct Timings {
  // The whole of one request to the local ingest API or the platform's REST API.
  std::chrono::nanoseconds http_limit = std::chrono::seconds(10);
  // Delivery retries: the first wait, doubled after each up to the largest.
  std::chrono::nanoseconds retry_first = std::chrono::milliseconds(250);
  std::chrono::nanoseconds retry_max = std::chrono::seconds(30);
  // A payload is dropped once the whole seconds waited for it reach this.
  std::chrono::seconds retry_budget{600};
  // After a stop, what is left gets one try each within this.
  std::chrono::nanoseconds flush_grace = std::chrono::milliseconds(1500);

  // TCP, TLS and the upgrade of one socket, together.
  std::chrono::nanoseconds connect_limit = std::chrono::seconds(15);
  // From the connect to the server's open frame.
  std::chrono::nanoseconds open_deadline = std::chrono::seconds(10);
  std::chrono::nanoseconds heartbeat = std::chrono::milliseconds(2500);
  // Silence after which a session ends: trading, market data.
  std::chrono::nanoseconds liveness = std::chrono::seconds(10);
  std::chrono::nanoseconds md_liveness = std::chrono::seconds(30);
  // How long a close we send may wait for the server's answer.
  std::chrono::nanoseconds close_limit = std::chrono::seconds(1);

  // Reconnect delays are min(2^attempt, 10) of this, times the jitter.
  std::chrono::nanoseconds reconnect_unit = std::chrono::seconds(1);
  // Three sign-outs within this stop the connector.
  std::chrono::nanoseconds auth_window = std::chrono::seconds(300);
  // The shortest wait a rate-limit penalty gets.
  std::chrono::nanoseconds penalty_floor = std::chrono::seconds(1);
  // What each child task gets at shutdown before it is aborted.
  std::chrono::nanoseconds shutdown_grace = std::chrono::seconds(2);

  // Market data: the back-off by attempt (the last repeats), the session length that resets it,
  // and how long a chart may take from its request.
  std::array<std::chrono::nanoseconds, 4> md_backoff = {std::chrono::seconds(2), std::chrono::seconds(5),
                                                        std::chrono::seconds(15), std::chrono::seconds(60)};
  std::chrono::nanoseconds md_stable = std::chrono::seconds(60);
  std::chrono::nanoseconds chart_expiry = std::chrono::seconds(30);

  std::shared_ptr<Clock> clock = steady_clock();
};

}  // namespace tradovate_connector::runtime
