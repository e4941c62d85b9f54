#include <algorithm>
#include <limits>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "md/log_target.hpp"
#include "tradovate_connector/md/market_data.hpp"
#include "tradovate_connector/runtime/select.hpp"
#include "velto_log/log.hpp"
#include "velto_unicode/unicode.hpp"

namespace tradovate_connector::md {

namespace {

namespace asio = boost::asio;
using velto_log::field;
using velto_log::Level;

void answer_without_excursion(EventSender& events, const BackfillRequest& r) {
  events.send(MdEvent{MdEvent::BackfillAnswer{r.account, std::nullopt, r.request_id, r.contract_id}});
}

// Between sessions: a new held list replaces the old, a backfill is answered at once. False on
// Shutdown.
bool take_between_sessions(MdCommand command, std::vector<std::int64_t>& held, EventSender& events) {
  if (auto* h = std::get_if<MdCommand::HeldContracts>(&command.value)) {
    held = std::move(h->contract_ids);
    return true;
  }
  if (auto* b = std::get_if<MdCommand::Backfill>(&command.value)) {
    answer_without_excursion(events, b->request);
    return true;
  }
  return false;
}

// The back-off's sleep, apart from the task so that commands can be served while it runs.
asio::awaitable<void> sleep_then_wake(std::shared_ptr<runtime::Clock> clock, std::chrono::nanoseconds d,
                                      std::shared_ptr<bool> over, std::shared_ptr<runtime::Waker> waker) {
  co_await clock->sleep(d);
  *over = true;
  waker->notify();
}

enum class Waited { Over, Stop, Ended };

// Waits out the delay; commands are served meanwhile without moving its end.
asio::awaitable<Waited> back_off(std::chrono::nanoseconds delay, CommandReceiver& commands,
                                 EventSender& events, StopReceiver& stop, std::vector<std::int64_t>& held,
                                 std::shared_ptr<runtime::Waker> waker,
                                 std::shared_ptr<runtime::Clock> clock) {
  auto over = std::make_shared<bool>(false);
  // The signal lives as long as the sleep's coroutine, which may outlast this wait.
  auto cancel = std::make_shared<asio::cancellation_signal>();
  // Apart from the co_spawn call: g++ 12 destroys the temporaries of an expression holding a
  // co_await twice.
  auto here = co_await asio::this_coro::executor;
  asio::co_spawn(here, sleep_then_wake(clock, delay, over, waker),
                 asio::bind_cancellation_slot(cancel->slot(), [cancel](const std::exception_ptr&) {}));
  Waited result = Waited::Over;
  for (;;) {
    if (*over) break;
    if (stop.poll()) {
      result = Waited::Stop;
      break;
    }
    if (auto command = commands.try_receive()) {
      if (!take_between_sessions(std::move(*command), held, events)) {
        result = Waited::Ended;
        break;
      }
      continue;
    }
    if (commands.drained()) {
      result = Waited::Ended;
      break;
    }
    co_await runtime::sleep_on(*waker, std::nullopt);
  }
  // Only a sleep still under way is cancelled (one that has finished may not be).
  if (!*over) cancel->emit(asio::cancellation_type::terminal);
  co_return result;
}

}  // namespace

// g++ 12 reports Asio's recycled coroutine frame as freed with a mismatched deallocation here: a
// false positive of its inliner (the frame's operator new and delete are a pair).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> run(std::string url, std::shared_ptr<TokenSource> tokens, CommandReceiver commands,
                          EventSender events, StopReceiver stop, runtime::Services services) {
  const runtime::Timings& t = services.timings;
  url = std::string(velto_unicode::trim(url));
  if (url.empty()) {
    events.send(MdEvent{MdEvent::Unavailable{"no market-data endpoint configured"}});
    co_return;
  }
  auto waker = std::make_shared<runtime::Waker>(co_await asio::this_coro::executor);
  stop.wake(waker);
  std::vector<std::int64_t> held;
  std::uint64_t attempt = 0;
  OutstandingBackfills outstanding;
  for (;;) {
    if (stop.current() || !stop.sender_alive()) co_return;
    while (auto command = commands.try_receive())
      if (!take_between_sessions(std::move(*command), held, events)) co_return;

    const auto started = t.clock->now();
    SessionLinks links{url, tokens, commands, events, stop, held, outstanding, services};
    MdSessionEnd end = co_await run_session(links);
    for (auto& [request_id, o] : outstanding)
      events.send(MdEvent{MdEvent::BackfillAnswer{o.account, std::nullopt, request_id, o.contract_id}});
    outstanding.clear();
    if (t.clock->now() - started >= t.md_stable) attempt = 0;

    switch (end.kind) {
      case MdSessionEnd::Kind::StopRequested:
        co_return;
      case MdSessionEnd::Kind::GiveUp:
        VLOG_FIELDS(Level::Warn, kTarget,
                    VLOG_FIELD_LIST(field("reason", velto_log::escape_control(end.reason))),
                    "tradovate md: giving up for this session");
        events.send(MdEvent{MdEvent::Unavailable{end.reason}});
        co_return;
      case MdSessionEnd::Kind::AuthFailed:
        co_await tokens->invalidate();
        break;
      case MdSessionEnd::Kind::Retry:
        break;
    }
    VLOG_FIELDS(Level::Info, kTarget, VLOG_FIELD_LIST(field("reason", velto_log::escape_control(end.reason))),
                "tradovate md: disconnected, will retry");
    events.send(MdEvent{MdEvent::Gap{}});
    auto delay = t.md_backoff[std::min<std::uint64_t>(attempt, t.md_backoff.size() - 1)];
    if (attempt != std::numeric_limits<std::uint64_t>::max()) ++attempt;
    commands.wake(waker);  // the session had it wake its own
    if (co_await back_off(delay, commands, events, stop, held, waker, t.clock) == Waited::Ended) co_return;
  }
}

#pragma GCC diagnostic pop

}  // namespace tradovate_connector::md
