#include <algorithm>
#include <deque>
#include <map>
#include <set>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "md/log_target.hpp"
#include "tradovate_connector/frames/frames.hpp"
#include "tradovate_connector/md/charts.hpp"
#include "tradovate_connector/md/market_data.hpp"
#include "tradovate_connector/runtime/select.hpp"
#include "tradovate_connector/runtime/waits.hpp"
#include "velto_log/log.hpp"

namespace tradovate_connector::md {

namespace {

namespace asio = boost::asio;
using runtime::TimePoint;
using socket::Inbound;
using velto_log::field;
using velto_log::Level;
using SteadyClock = std::chrono::steady_clock;

constexpr std::uint64_t kAuthorizeId = 1;

MdSessionEnd retry(std::string reason) {
  return MdSessionEnd{MdSessionEnd::Kind::Retry, std::move(reason)};
}
MdSessionEnd stop_requested() {
  return MdSessionEnd{MdSessionEnd::Kind::StopRequested, {}};
}
bool success(const std::optional<std::uint16_t>& status) {
  return !status || (*status >= 200 && *status <= 299);
}

// One md/getChart of this session, filed under that request's id.
struct PendingChart {
  std::string account;
  std::vector<Tick> ticks;
  std::vector<std::int64_t> subscription_ids;  // no duplicates, in order of arrival
  TimePoint requested_at;
  Instant hold_start;
  Instant hold_end;
  std::uint64_t request_id = 0;  // the dispatcher's
  std::int64_t contract_id = 0;
};

// The live part of a session: subscriptions, charts and the loop over the socket and commands.
class Session {
 public:
  Session(SessionLinks& links, std::shared_ptr<socket::WebSocket> ws, std::shared_ptr<runtime::Waker> waker)
      : L(links), ws_(std::move(ws)), waker_(std::move(waker)) {}

  asio::awaitable<MdSessionEnd> loop() {
    const runtime::Timings& t = L.services.timings;
    TimePoint next_tick = SteadyClock::now();  // the first heartbeat is due at once
    TimePoint last_inbound = SteadyClock::now();
    bool first_pass_done = false;
    for (;;) {
      if (auto end = co_await subscription_pass()) co_return std::move(*end);
      if (!first_pass_done) {
        first_pass_done = true;
        L.events.send(MdEvent{MdEvent::Gap{}});
      }
      co_await expire_charts();
      const TimePoint silent_at = last_inbound + t.md_liveness;
      Turn turn = co_await runtime::select<Turn>(
          *waker_, runtime::earliest(next_tick, silent_at),
          [&]() -> std::optional<Turn> {
            if (L.stop.poll()) return Turn(Turn::Kind::Stop);
            return std::nullopt;
          },
          [&]() -> std::optional<Turn> {
            if (SteadyClock::now() < next_tick) return std::nullopt;
            return Turn(Turn::Kind::Tick);
          },
          [&]() -> std::optional<Turn> {
            if (SteadyClock::now() < silent_at) return std::nullopt;
            return Turn(Turn::Kind::Silent);
          },
          [&]() -> std::optional<Turn> {
            if (auto command = L.commands.try_receive()) {
              Turn out(Turn::Kind::Command);
              out.command = std::move(*command);
              return out;
            }
            if (L.commands.drained()) return Turn(Turn::Kind::Stop);
            return std::nullopt;
          },
          [&]() -> std::optional<Turn> {
            auto item = runtime::next_inbound(*ws_);
            if (!item) return std::nullopt;
            Turn out(Turn::Kind::Item);
            out.item = std::move(*item);
            return out;
          });
      switch (turn.kind) {
        case Turn::Kind::Stop:
          co_await ws_->close();
          co_return stop_requested();
        case Turn::Kind::Tick:
          if (!co_await ws_->send_text(std::string(frames::kHeartbeat)))
            co_return co_await end_after_failed_send("heartbeat send failed");
          next_tick = SteadyClock::now() + t.heartbeat;
          break;
        case Turn::Kind::Silent:
          co_return retry("no inbound frame within liveness timeout");
        case Turn::Kind::Command: {
          MdCommand& c = *turn.command;
          if (auto* held = std::get_if<MdCommand::HeldContracts>(&c.value)) {
            L.held = std::move(held->contract_ids);  // the next pass follows it
          } else if (auto* backfill = std::get_if<MdCommand::Backfill>(&c.value)) {
            co_await start_chart(backfill->request);
          } else {
            co_await ws_->close();
            co_return stop_requested();
          }
          break;
        }
        case Turn::Kind::Item:
          last_inbound = SteadyClock::now();
          if (auto end = co_await on_inbound(turn.item)) co_return std::move(*end);
          break;
      }
    }
  }

 private:
  struct Turn {
    enum class Kind : std::uint8_t { Stop, Tick, Silent, Command, Item };
    explicit Turn(Kind k) : kind(k) {}
    Kind kind;
    std::optional<MdCommand> command;
    Inbound item;
  };

  asio::awaitable<std::optional<MdSessionEnd>> on_inbound(const Inbound& in) {
    switch (in.kind) {
      case Inbound::Kind::Ended:
        co_return retry("socket closed");
      case Inbound::Kind::Error:
        co_return retry("recv: " + in.data);
      case Inbound::Kind::Close:
        co_return retry("close frame");  // a WebSocket close never gives its reason
      case Inbound::Kind::Text:
        co_return co_await on_text(in.data);
      default:
        co_return std::nullopt;
    }
  }

  // A send fails when the peer has already closed: the close it left in the mailbox says why.
  asio::awaitable<MdSessionEnd> end_after_failed_send(std::string what) {
    while (auto item = ws_->inbound().try_receive())
      if (auto end = co_await on_inbound(*item)) co_return std::move(*end);
    co_return retry(std::move(what));
  }

  // Sends a request with the next id of the session; false when the send failed.
  asio::awaitable<bool> request(std::string_view endpoint, std::string body) {
    std::uint64_t id = counter_++;
    co_return (co_await ws_->send_text(frames::request_frame(endpoint, id, std::string_view(body))))
        .has_value();
  }

  asio::awaitable<std::optional<MdSessionEnd>> subscription_pass() {
    std::set<std::int64_t> wanted(L.held.begin(), L.held.end());
    for (std::int64_t id : wanted) {
      if (subscribed_.contains(id)) continue;
      if (!co_await request("md/subscribeQuote", quote_body(id)))
        co_return co_await end_after_failed_send("subscribe send failed");
      subscribed_.insert(id);
    }
    std::vector<std::int64_t> dropped;
    for (std::int64_t id : subscribed_)
      if (!wanted.contains(id)) dropped.push_back(id);
    for (std::int64_t id : dropped) {
      co_await request("md/unsubscribeQuote", quote_body(id));  // a failed send is let go
      subscribed_.erase(id);
    }
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<MdSessionEnd>> on_text(const std::string& text) {
    auto frame = frames::parse_frame(text);
    if (!frame) {
      VLOG_DEBUG(kTarget, "tradovate md: unparsed frame: {}",
                 velto_log::escape_control(frame.error().text()));
      co_return std::nullopt;
    }
    if (frame->kind == ServerFrame::Kind::Close) co_return retry(frame->reason.value_or("close frame"));
    if (frame->kind != ServerFrame::Kind::Messages) co_return std::nullopt;
    for (const SocketMessage& m : frame->messages)
      if (auto end = co_await on_message(m)) co_return end;  // what follows in the frame is not read
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<MdSessionEnd>> on_message(const SocketMessage& m) {
    if (m.i) {
      if (auto chart = charts_.find(*m.i); chart != charts_.end()) {
        co_await on_chart_response(*m.i, m);
        co_return std::nullopt;
      }
      if (std::find(retired_.begin(), retired_.end(), *m.i) != retired_.end()) {
        co_await on_late_response(m);
        co_return std::nullopt;
      }
      // Only refusals of the other requests matter; any refusal ends the session.
      if (!success(m.s)) {
        auto [kind, reason] = request_error_text(*m.i, *m.s);
        co_return MdSessionEnd{kind, std::move(reason)};
      }
      co_return std::nullopt;
    }
    if (m.e == "md") {
      if (m.d)
        for (const auto& q : parse_quotes(*m.d))
          L.events.send(MdEvent{q});
    } else if (m.e == "chart") {
      if (m.d) co_await on_chart_data(*m.d);
    } else if (auto end = shutdown_end(m)) {
      co_return end;
    }
    co_return std::nullopt;
  }

  asio::awaitable<void> start_chart(const BackfillRequest& r) {
    std::uint64_t id = counter_;
    if (!co_await request("md/getChart", chart_request_body(r.contract_id, r.hold_start, r.hold_end))) {
      L.events.send(MdEvent{MdEvent::BackfillAnswer{r.account, std::nullopt, r.request_id, r.contract_id}});
      co_return;
    }
    L.outstanding[r.request_id] = Outstanding{r.contract_id, r.account};
    PendingChart chart;
    chart.account = r.account;
    chart.requested_at = SteadyClock::now();
    chart.hold_start = r.hold_start;
    chart.hold_end = r.hold_end;
    chart.request_id = r.request_id;
    chart.contract_id = r.contract_id;
    charts_.emplace(id, std::move(chart));
  }

  asio::awaitable<void> on_chart_response(std::uint64_t id, const SocketMessage& m) {
    if (!success(m.s)) {
      PendingChart chart = take_chart(id);
      VLOG_FIELDS(Level::Info, kTarget, VLOG_FIELD_LIST(field("status", *m.s)),
                  "tradovate md: chart request refused — the hold keeps its live partial excursion");
      co_await finish_chart(std::move(chart), true);
      co_return;
    }
    if (!m.d) co_return;
    PendingChart& chart = charts_.at(id);
    for (std::string_view key : {"historicalId", "realtimeId"}) {
      auto sub = integer_of(m.d->find(key));
      if (sub && std::find(chart.subscription_ids.begin(), chart.subscription_ids.end(), *sub) ==
                     chart.subscription_ids.end())
        chart.subscription_ids.push_back(*sub);
    }
  }

  asio::awaitable<void> on_late_response(const SocketMessage& m) {
    std::vector<std::int64_t> ids;
    if (m.d)
      for (std::string_view key : {"historicalId", "realtimeId"})
        if (auto sub = integer_of(m.d->find(key))) ids.push_back(*sub);
    VLOG_FIELDS(
        Level::Debug, kTarget,
        VLOG_FIELD_LIST(field("request_id", *m.i),
                        field("status", m.s ? fmt::format("Some({})", *m.s) : std::string("None")),
                        field("subscriptions", ids.size())),
        "tradovate md: late chart response for a retired request — swallowed, subscriptions released");
    co_await cancel_chart_subscriptions(ids);
  }

  asio::awaitable<void> on_chart_data(const velto_json::Value& data) {
    const velto_json::Value* charts = data.find("charts");
    if (charts == nullptr || !charts->is_array()) co_return;
    for (const auto& element : charts->elements()) {
      auto sub = integer_of(element.find("id"));
      if (!sub) continue;
      auto owner = std::find_if(charts_.begin(), charts_.end(), [&](const auto& entry) {
        const auto& ids = entry.second.subscription_ids;
        return std::find(ids.begin(), ids.end(), *sub) != ids.end();
      });
      if (owner == charts_.end()) continue;
      std::uint64_t id = owner->first;
      PendingChart& chart = owner->second;
      std::vector<Tick> ticks = parse_chart_ticks(element);
      chart.ticks.insert(chart.ticks.end(), ticks.begin(), ticks.end());
      if (chart.ticks.size() > kMaxChartTicks) {
        co_await finish_chart(take_chart(id), true);
        continue;
      }
      const bool timed_out = SteadyClock::now() - chart.requested_at > L.services.timings.chart_expiry;
      const velto_json::Value* eoh = element.find("eoh");
      const bool history_done =
          eoh != nullptr && eoh->kind() == velto_json::Value::Kind::Bool && eoh->as_bool();
      if (history_done || timed_out) co_await finish_chart(take_chart(id), timed_out);
    }
  }

  asio::awaitable<void> expire_charts() {
    const auto now = SteadyClock::now();
    std::vector<std::uint64_t> expired;
    for (const auto& [id, chart] : charts_)
      if (now - chart.requested_at > L.services.timings.chart_expiry) expired.push_back(id);
    for (std::uint64_t id : expired)
      co_await finish_chart(take_chart(id), true);
  }

  // Removes a chart from the pending ones and remembers its id as retired.
  PendingChart take_chart(std::uint64_t id) {
    PendingChart chart = std::move(charts_.at(id));
    charts_.erase(id);
    retired_.push_back(id);
    if (retired_.size() > kRetiredChartIds) retired_.pop_front();
    return chart;
  }

  asio::awaitable<void> finish_chart(PendingChart chart, bool no_excursion) {
    co_await cancel_chart_subscriptions(chart.subscription_ids);
    std::optional<HoldExcursion> excursion;
    if (!no_excursion) excursion = excursion_from_ticks(chart.ticks, chart.hold_start, chart.hold_end);
    L.outstanding.erase(chart.request_id);
    L.events.send(
        MdEvent{MdEvent::BackfillAnswer{chart.account, excursion, chart.request_id, chart.contract_id}});
  }

  asio::awaitable<void> cancel_chart_subscriptions(std::vector<std::int64_t> ids) {
    for (std::int64_t id : ids)
      co_await request("md/cancelChart", cancel_chart_body(id));  // a failed send is let go
  }

  SessionLinks& L;
  std::shared_ptr<socket::WebSocket> ws_;
  std::shared_ptr<runtime::Waker> waker_;
  std::uint64_t counter_ = kAuthorizeId + 1;
  std::set<std::int64_t> subscribed_;
  std::map<std::uint64_t, PendingChart> charts_;
  std::deque<std::uint64_t> retired_;  // newest last
};

}  // namespace

// g++ 12 reports Asio's recycled coroutine frame as freed with a mismatched deallocation here: a
// false positive of its inliner (the frame's operator new and delete are a pair).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<MdSessionEnd> run_session(SessionLinks L) {
  const runtime::Timings& t = L.services.timings;
  auto waker = std::make_shared<runtime::Waker>(co_await asio::this_coro::executor);
  L.stop.wake(waker);
  L.commands.wake(waker);

  auto token = co_await runtime::token_or_stop(waker, L.stop, L.tokens);
  if (!token) co_return stop_requested();
  if (!*token) co_return retry("token: " + token->error().text());
  const std::string access_token = std::move(**token);

  socket::Options options{L.services.extra_ca_file, socket::Options{}.read_limit, t.close_limit};
  runtime::ConnectWait connect =
      co_await runtime::connect_or_stop(waker, L.stop, L.url, options, t.connect_limit);
  if (connect.kind == runtime::ConnectWait::Kind::Stop) co_return stop_requested();
  if (connect.kind == runtime::ConnectWait::Kind::Failed) co_return retry("connect: " + connect.error);
  std::shared_ptr<socket::WebSocket> ws = std::move(connect.socket);
  runtime::DropOnExit drop{ws};
  ws->inbound().wake(waker);

  const runtime::PreOpenText seen;
  runtime::OpenWait opened =
      co_await runtime::open_or_stop(waker, L.stop, *ws, SteadyClock::now() + t.open_deadline, seen);
  switch (opened.kind) {
    case runtime::OpenWait::Kind::Open:
      break;
    case runtime::OpenWait::Kind::Stop:
      co_await ws->close();
      co_return stop_requested();
    case runtime::OpenWait::Kind::Late:
      co_return retry("no open frame within timeout");
    case runtime::OpenWait::Kind::Ended:
      co_return retry("socket ended before open");
    case runtime::OpenWait::Kind::Error:
      co_return retry("recv: " + opened.error);
    case runtime::OpenWait::Kind::Close:
      co_return retry("close frame before open");  // a WebSocket close never gives its reason
    case runtime::OpenWait::Kind::CloseFrame:
      co_return retry(opened.reason.value_or("close frame before open"));
  }

  if (!co_await ws->send_text(frames::authorize_frame(kAuthorizeId, access_token)))
    co_return retry("authorize send failed");
  Session session(L, ws, waker);
  co_return co_await session.loop();
}
#pragma GCC diagnostic pop

}  // namespace tradovate_connector::md
