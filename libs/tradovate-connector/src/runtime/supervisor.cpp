#include "tradovate_connector/runtime/supervisor.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/log_target.hpp"
#include "tradovate_connector/md/market_data.hpp"
#include "tradovate_connector/queue/ingest.hpp"
#include "tradovate_connector/runtime/delivery.hpp"
#include "tradovate_connector/runtime/durations.hpp"
#include "tradovate_connector/runtime/session.hpp"
#include "velto_log/log.hpp"
#include "velto_unicode/unicode.hpp"

namespace tradovate_connector::runtime {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using velto_log::field;
using velto_log::Level;

constexpr std::uint32_t kMaxAttempt = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t kAuthEndsToStop = 3;

// A child task of the supervisor: its strand, whether it has ended, and how to abort it.
struct Child {
  explicit Child(asio::any_io_executor tasks) : strand(asio::make_strand(tasks)) {}
  asio::strand<asio::any_io_executor> strand;
  WatchSender<bool> done{false};
  asio::cancellation_signal abort;
};

// The task's failure, if any, is dropped: the supervisor neither restarts nor reports it.
void start_child(const std::shared_ptr<Child>& child, asio::awaitable<void> task) {
  asio::co_spawn(child->strand, std::move(task),
                 asio::bind_cancellation_slot(
                     child->abort.slot(), [child](const std::exception_ptr&) { child->done.send(true); }));
}

// Gives the child `grace` to end; aborts it after that, with the warning.
asio::awaitable<void> finish_child(std::shared_ptr<Child> child, std::chrono::nanoseconds grace,
                                   std::string_view warning) {
  auto ended = child->done.subscribe();
  if (!ended.current()) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(grace);
    co_await (ended.changed() || timer.async_wait(asio::use_awaitable));
  }
  if (ended.current()) co_return;
  VLOG_WARN(kTarget, "{}", warning);
  asio::post(child->strand, [child] { child->abort.emit(asio::cancellation_type::terminal); });
}

void log_transport(const std::string& reason) {
  VLOG_FIELDS(Level::Info, kTarget, VLOG_FIELD_LIST(field("reason", velto_log::escape_control(reason))),
              "tradovate: transport disconnect");
}

}  // namespace

SessionEnd classify_disconnect(std::optional<std::string_view> reason) {
  std::string given(reason.value_or(std::string_view()));
  std::string lowered = velto_unicode::to_lower(given);
  for (std::string_view word : {"auth", "unauthorized", "evict", "denied", "forbidden"})
    if (lowered.find(word) != std::string::npos) return SessionEnd{SessionEnd::Kind::AuthClass, given, {}};
  return SessionEnd{SessionEnd::Kind::Transport, given, {}};
}

std::chrono::nanoseconds reconnect_delay(ReconnectState& state,
                                         std::chrono::system_clock::time_point wall_now,
                                         std::chrono::nanoseconds unit) {
  std::uint32_t n = state.attempt;
  std::uint32_t base = n >= 32 ? kMaxAttempt : std::uint32_t{1} << n;
  double whole = std::min<std::uint32_t>(base, 10);
  state.attempt = n == kMaxAttempt ? kMaxAttempt : n + 1;
  double jitter = 0.75;
  auto since_epoch =
      std::chrono::duration_cast<std::chrono::nanoseconds>(wall_now.time_since_epoch()).count();
  if (since_epoch >= 0) {
    auto sub = static_cast<double>((since_epoch % 1'000'000'000) % 1000);
    jitter = std::clamp(0.75 + (sub * 0.25) / 1000.0, 0.75, 1.0);
  }
  // Nearest nanosecond, ties to even (the default rounding mode).
  return std::chrono::nanoseconds(
      static_cast<std::int64_t>(std::nearbyint(whole * jitter * static_cast<double>(unit.count()))));
}

std::optional<std::chrono::nanoseconds> note_auth_disconnect(ReconnectState& state,
                                                             std::chrono::steady_clock::time_point now,
                                                             std::chrono::system_clock::time_point wall_now,
                                                             std::chrono::nanoseconds unit,
                                                             std::chrono::nanoseconds window) {
  while (!state.auth_disconnects.empty() && now - state.auth_disconnects.front() > window)
    state.auth_disconnects.pop_front();
  state.auth_disconnects.push_back(now);
  if (state.auth_disconnects.size() >= kAuthEndsToStop) return std::nullopt;
  return reconnect_delay(state, wall_now, unit);
}

asio::awaitable<void> run(ConnectorConfig config, std::shared_ptr<TokenSource> tokens,
                          WatchSender<ConnectorState> state, WatchSender<std::optional<std::string>> md_issue,
                          WatchReceiver<bool> stop, Services services) {
  const Timings& timings = services.timings;
  ReconnectState reconnect;

  auto [delivery_tx, delivery_rx] = make_queue<Payload>();
  std::optional<DeliverySender> deliveries(std::move(delivery_tx));
  http::Options http_options{.extra_ca_file = services.extra_ca_file, .connect_limit = std::nullopt};
  auto ingest = std::make_shared<const queue::IngestClient>(
      config.ingest_url, config.ingest_token, services.blocking, timings.http_limit, http_options);
  // The delivery task flushes on a stop and on a give-up alike; market data has its own flag.
  StopSender delivery_stop(false);
  auto delivery = std::make_shared<Child>(services.tasks);
  start_child(delivery, drain_deliveries(ingest, std::move(delivery_rx), delivery_stop.subscribe(), timings));

  auto [md_tx, md_rx] = make_queue<MdCommand>();
  auto [event_tx, event_rx] = make_queue<MdEvent>();
  StopSender md_stop(false);
  auto market_data = std::make_shared<Child>(services.tasks);
  // The supervisor keeps a sender of its own, so the sessions never find the event queue closed.
  md::EventSender own_event_tx = event_tx;
  start_child(market_data, md::run(config.endpoints.md_ws_url, tokens, std::move(md_rx), std::move(event_tx),
                                   md_stop.subscribe(), services));

  for (;;) {
    if (stop.current() || !stop.sender_alive()) {
      state.send(ConnectorState{ConnectorState::Kind::Disconnected, {}});
      break;
    }
    state.send(ConnectorState{ConnectorState::Kind::Connecting, {}});
    // Built apart: g++ 12 destroys a braced temporary passed straight to a coroutine twice.
    SessionLinks links{config,      tokens, state,    stop,     reconnect,
                       *deliveries, md_tx,  event_rx, md_issue, services};
    SessionEnd end = co_await run_session(links);
    std::chrono::nanoseconds delay{0};
    if (end.kind == SessionEnd::Kind::StopRequested) {
      state.send(ConnectorState{ConnectorState::Kind::Disconnected, {}});
      break;
    }
    if (end.kind == SessionEnd::Kind::AuthClass) {
      VLOG_FIELDS(Level::Warn, kTarget,
                  VLOG_FIELD_LIST(field("reason", velto_log::escape_control(end.reason))),
                  "tradovate: auth-class disconnect");
      co_await tokens->invalidate();
      auto next = note_auth_disconnect(reconnect, timings.clock->now(), timings.clock->wall_now(),
                                       timings.reconnect_unit, timings.auth_window);
      if (!next) {
        VLOG_ERROR(kTarget, "tradovate: {}", kStoppedText);
        state.send(ConnectorState{ConnectorState::Kind::Stopped, std::string(kStoppedText)});
        break;
      }
      delay = *next;
    } else if (end.kind == SessionEnd::Kind::PenaltyWait) {
      delay = std::max(end.wait, timings.penalty_floor);
      VLOG_FIELDS(Level::Info, kTarget, VLOG_FIELD_LIST(field("retry_after", duration_text(delay))),
                  "tradovate: rate-limit penalty, waiting");
    } else {
      log_transport(end.reason);
      delay = reconnect_delay(reconnect, timings.clock->wall_now(), timings.reconnect_unit);
    }
    // A stop not yet seen through this reader, or the handle's loss, ends the wait at once.
    co_await (timings.clock->sleep(delay) || stop.changed());
  }

  // Shutdown.
  md_stop.send(true);
  delivery_stop.send(true);
  if (!md_tx.closed()) md_tx.send(MdCommand{MdCommand::Shutdown{}});
  deliveries.reset();
  co_await finish_child(delivery, timings.shutdown_grace,
                        "tradovate: delivery drain task did not exit within 2s of shutdown; aborting");
  co_await finish_child(market_data, timings.shutdown_grace,
                        "tradovate: market-data task did not exit within 2s of shutdown; aborting");
}

}  // namespace tradovate_connector::runtime
