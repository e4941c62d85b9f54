#include "tradovate_connector/runtime/session.hpp"

#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "dispatch/log_fields.hpp"
#include "runtime/log_target.hpp"
#include "tradovate_connector/frames/frames.hpp"
#include "tradovate_connector/records/records.hpp"
#include "tradovate_connector/runtime/lookups.hpp"
#include "tradovate_connector/runtime/select.hpp"
#include "tradovate_connector/runtime/supervisor.hpp"
#include "tradovate_connector/runtime/waits.hpp"
#include "tradovate_connector/session/redact.hpp"
#include "tradovate_connector/symbol/symbol.hpp"
#include "velto_log/log.hpp"

namespace tradovate_connector::runtime {

namespace {

namespace asio = boost::asio;
using socket::Inbound;
using velto_log::field;
using velto_log::Level;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kFrames = "tradovate_frames";
constexpr std::uint64_t kAuthorizeId = 1;
constexpr std::uint64_t kSyncId = 2;

SessionEnd transport(std::string reason) {
  return SessionEnd{SessionEnd::Kind::Transport, std::move(reason), {}};
}
SessionEnd auth_class(std::string reason) {
  return SessionEnd{SessionEnd::Kind::AuthClass, std::move(reason), {}};
}
SessionEnd stop_requested() {
  return SessionEnd{SessionEnd::Kind::StopRequested, {}, {}};
}

bool success(const std::optional<std::uint16_t>& status) {
  return !status || (*status >= 200 && *status <= 299);
}
std::string status_text(std::uint16_t status) {
  return fmt::format("Some({})", status);
}

// A received frame for the log; the redacted copy is made only when the record is written.
void log_frame(Level level, std::string_view message, std::string_view text, const FrameError* error) {
  if (!velto_log::enabled(level, kFrames)) return;
  std::string frame = velto_log::escape_control(session::redact(text));
  if (error != nullptr) {
    velto_log::emit(level, kFrames, __LINE__, std::string(message),
                    {field("error", velto_log::escape_control(error->text())), field("frame", frame)});
  } else {
    velto_log::emit(level, kFrames, __LINE__, std::string(message), {field("frame", frame)});
  }
}

// Runs apart from the session, so that a stop need not wait for a stuck send.
asio::awaitable<void> send_into(std::shared_ptr<socket::WebSocket> ws, std::string text,
                                QueueSender<velto_base::Status> out) {
  out.send(co_await ws->send_text(std::move(text)));
}

// One send raced against the stop: true once sent, false on a failed send, none on the stop.
asio::awaitable<std::optional<bool>> send_or_stop(const std::shared_ptr<Waker>& waker,
                                                  WatchReceiver<bool>& stop,
                                                  const std::shared_ptr<socket::WebSocket>& ws,
                                                  std::string text) {
  auto [tx, rx] = make_queue<velto_base::Status>();
  rx.wake(waker);
  // Apart from the co_spawn call: g++ 12 destroys the temporaries of an expression holding a
  // co_await twice.
  auto here = co_await asio::this_coro::executor;
  asio::co_spawn(here, send_into(ws, std::move(text), std::move(tx)), asio::detached);
  using Turn = std::optional<bool>;
  co_return co_await select<Turn>(
      *waker, std::nullopt,
      [&]() -> std::optional<Turn> {
        if (stop.poll()) return Turn{};
        return std::nullopt;
      },
      [&]() -> std::optional<Turn> {
        if (auto sent = rx.try_receive()) return Turn{sent->has_value()};
        if (rx.drained()) return Turn{false};
        return std::nullopt;
      });
}

// The connected part of a session: its state and what each kind of turn does.
class Connected {
 public:
  Connected(SessionLinks& links, std::shared_ptr<socket::WebSocket> ws, std::shared_ptr<Waker> waker)
      : L(links),
        ws_(std::move(ws)),
        waker_(std::move(waker)),
        d_(links.config.environment, links.config.accounts),
        lookups_(contract_lookup_context(
            links.config.endpoints.rest_url, links.services.tasks, links.services.blocking,
            links.services.timings.http_limit,
            http::Options{.extra_ca_file = links.services.extra_ca_file, .connect_limit = std::nullopt})) {
    auto [tx, rx] = make_queue<ContractAnswer>();
    answers_tx_.emplace(std::move(tx));
    answers_rx_.emplace(std::move(rx));
    answers_rx_->wake(waker_);
  }
  // Answers of lookups still running are discarded from here on.
  ~Connected() { answers_rx_->close(); }

  asio::awaitable<SessionEnd> loop() {
    const Timings& t = L.services.timings;
    TimePoint next_tick = SteadyClock::now();  // the first heartbeat is due at once
    TimePoint last_inbound = SteadyClock::now();
    for (;;) {
      const TimePoint silent_at = last_inbound + t.liveness;  // recomputed every turn
      Turn turn = co_await select<Turn>(
          *waker_, earliest(next_tick, silent_at),
          [&]() -> std::optional<Turn> {
            if (L.stop.poll()) return Turn{Turn::Kind::Stop};
            return std::nullopt;
          },
          [&]() -> std::optional<Turn> {
            if (SteadyClock::now() < next_tick) return std::nullopt;
            return Turn{Turn::Kind::Tick};
          },
          [&]() -> std::optional<Turn> {
            if (SteadyClock::now() < silent_at) return std::nullopt;
            return Turn{Turn::Kind::Silent};
          },
          [&]() -> std::optional<Turn> {
            auto item = next_inbound(*ws_);
            if (!item) return std::nullopt;
            Turn out{Turn::Kind::Item};
            out.item = std::move(*item);
            return out;
          },
          [&]() -> std::optional<Turn> {
            auto answer = answers_rx_->try_receive();
            if (!answer) return std::nullopt;
            Turn out{Turn::Kind::Answer};
            out.answer = std::move(*answer);
            return out;
          },
          [&]() -> std::optional<Turn> {
            auto event = L.md_events.try_receive();
            if (!event) return std::nullopt;
            Turn out{Turn::Kind::Event};
            out.event = std::move(*event);
            return out;
          });
      switch (turn.kind) {
        case Turn::Kind::Stop:
          co_await ws_->close();
          co_return stop_requested();
        case Turn::Kind::Tick:
          if (!co_await ws_->send_text(std::string(frames::kHeartbeat)))
            co_return end_after_failed_send("heartbeat send failed");
          // A late tick counts the next one from itself: missed ticks are not made up.
          next_tick = SteadyClock::now() + t.heartbeat;
          break;
        case Turn::Kind::Silent:
          co_return transport("no inbound frame within liveness timeout");
        case Turn::Kind::Item:
          last_inbound = SteadyClock::now();
          if (auto end = on_inbound(turn.item)) co_return std::move(*end);
          break;
        case Turn::Kind::Answer:
          on_answer(std::move(*turn.answer));
          break;
        case Turn::Kind::Event:
          on_event(std::move(*turn.event));
          break;
      }
    }
  }

 private:
  struct Turn {
    enum class Kind : std::uint8_t { Stop, Tick, Silent, Item, Answer, Event };
    explicit Turn(Kind k) : kind(k) {}
    Kind kind;
    Inbound item;
    std::optional<ContractAnswer> answer;
    std::optional<MdEvent> event;
  };

  void deliver(std::vector<Payload> payloads) {
    for (auto& p : payloads)
      enqueue_delivery(L.deliveries, std::move(p));
  }

  void follow_up() {
    request_contract_lookups(d_.pending_lookups, requested_, lookups_, L.tokens, *answers_tx_);
    publish_held_contracts(d_, L.md_commands);
    forward_md_commands(d_, L.md_commands);
  }

  // A send fails when the peer has already closed: the close it left in the mailbox says why.
  SessionEnd end_after_failed_send(std::string what) {
    while (auto item = ws_->inbound().try_receive())
      if (auto end = on_inbound(*item)) return std::move(*end);
    return transport(std::move(what));
  }

  std::optional<SessionEnd> on_inbound(const Inbound& in) {
    switch (in.kind) {
      case Inbound::Kind::Ended:
        return transport("socket ended");
      case Inbound::Kind::Error:
        return transport(in.data);
      case Inbound::Kind::Close:
        return classify_disconnect(in.close_reason);
      case Inbound::Kind::Binary:
      case Inbound::Kind::Ping:
      case Inbound::Kind::Pong:
        return std::nullopt;
      case Inbound::Kind::Text:
        break;
    }
    log_frame(Level::Debug, "rx", in.data, nullptr);
    auto frame = frames::parse_frame(in.data);
    if (!frame) {
      log_frame(Level::Warn, "tradovate: UNPARSED frame — the wire shape does not match our model", in.data,
                &frame.error());
      return std::nullopt;
    }
    switch (frame->kind) {
      case ServerFrame::Kind::Open:
      case ServerFrame::Kind::Heartbeat:
        VLOG_DEBUG(kTarget, "non-message frame (open/heartbeat)");
        return std::nullopt;
      case ServerFrame::Kind::Close:
        return classify_disconnect(frame->reason);
      case ServerFrame::Kind::Messages:
        break;
    }
    return on_messages(frame->messages);
  }

  std::optional<SessionEnd> on_messages(const std::vector<SocketMessage>& messages) {
    // A revoked sign-in can be answered at any time, so every frame is checked for it first.
    for (const auto& m : messages) {
      if (m.i != kAuthorizeId) continue;
      if (!success(m.s)) return auth_class("authorize returned " + status_text(*m.s));
      break;
    }
    const SocketMessage* sync = nullptr;
    for (const auto& m : messages)
      if (m.i == kSyncId) {
        sync = &m;
        break;
      }
    if (sync != nullptr && !synced_ && !success(sync->s)) {
      std::string reason = "syncrequest returned " + status_text(*sync->s);
      if (*sync->s == 401 || *sync->s == 403) return auth_class(std::move(reason));
      return transport(std::move(reason));
    }
    // Every frame of a split answer is absorbed; its messages are not entity events.
    if (sync != nullptr && success(sync->s)) {
      deliver(dispatch::absorb_snapshot(d_, messages));
      synced_ = true;
      follow_up();
      return std::nullopt;
    }
    for (const auto& m : messages)
      deliver(dispatch::parse_entity_event(d_, m));
    follow_up();
    return std::nullopt;
  }

  void on_answer(ContractAnswer answer) {
    requested_.erase(answer.requested_id);
    if (!answer.result) {
      VLOG_FIELDS(Level::Warn, kTarget,
                  VLOG_FIELD_LIST(field("contract_id", answer.requested_id),
                                  field("error", velto_log::escape_control(answer.result.error()))),
                  "tradovate: contract lookup failed — deferred events retry on the next reference");
      return;
    }
    const Contract& c = *answer.result;
    VLOG_FIELDS(
        Level::Info, kTarget,
        VLOG_FIELD_LIST(field("contract_id", c.id), field("raw_name", velto_log::escape_control(c.name)),
                        field("normalized", velto_log::escape_control(symbol::normalize(c.name)))),
        "tradovate: contract resolved via REST");
    deliver(dispatch::learn_contract(d_, c.id, c.name));
    follow_up();
  }

  void on_event(MdEvent event) {
    if (auto* quote = std::get_if<MdEvent::Quote>(&event.value)) {
      dispatch::check_quote_magnitude(d_, quote->contract_id, quote->price, quote->timestamp);
    } else if (std::holds_alternative<MdEvent::Gap>(event.value)) {
      d_.tracker.mark_open_holds_partial();
    } else if (auto* gone = std::get_if<MdEvent::Unavailable>(&event.value)) {
      d_.tracker.mark_open_holds_partial();
      VLOG_FIELDS(Level::Warn, kTarget,
                  VLOG_FIELD_LIST(field("reason", velto_log::escape_control(gone->text))),
                  "tradovate: market data unavailable");
      L.md_issue.send(gone->text);
    } else if (auto* answer = std::get_if<MdEvent::BackfillAnswer>(&event.value)) {
      if (auto snapshot = dispatch::check_backfill_answer(d_, answer->request_id, answer->contract_id,
                                                          answer->account, answer->excursion))
        enqueue_delivery(L.deliveries, Payload{std::move(*snapshot)});
    }
  }

  SessionLinks& L;
  std::shared_ptr<socket::WebSocket> ws_;
  std::shared_ptr<Waker> waker_;
  dispatch::Dispatcher d_;
  bool synced_ = false;
  std::shared_ptr<const LookupContext> lookups_;
  std::optional<ContractAnswerSender> answers_tx_;
  std::optional<ContractAnswerReceiver> answers_rx_;
  std::unordered_set<std::int64_t> requested_;
};

}  // namespace

void publish_held_contracts(dispatch::Dispatcher& d, md::CommandSender& commands) {
  if (auto held = dispatch::held_contracts_changed(d))
    commands.send(MdCommand{MdCommand::HeldContracts{std::move(*held)}});
}

void forward_md_commands(dispatch::Dispatcher& d, md::CommandSender& commands) {
  std::vector<MdCommand> queued;
  queued.swap(d.md_outbox);
  for (auto& c : queued)
    commands.send(std::move(c));
}

// g++ 12 reports Asio's recycled coroutine frame as freed with a mismatched deallocation here: a
// false positive of its inliner (the frame's operator new and delete are a pair).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<SessionEnd> run_session(SessionLinks L) {
  const Timings& t = L.services.timings;
  auto waker = std::make_shared<Waker>(co_await asio::this_coro::executor);
  L.stop.wake(waker);
  L.md_events.wake(waker);
  VLOG_FIELDS(Level::Info, kTarget,
              VLOG_FIELD_LIST(field("ws_url", velto_log::escape_control(L.config.endpoints.ws_url)),
                              field("environment", environment_text(L.config.environment)),
                              field("accounts", dispatch::detail::masked_list(L.config.accounts))),
              "tradovate: opening a session");

  auto token = co_await token_or_stop(waker, L.stop, L.tokens);
  if (!token) co_return stop_requested();
  if (!*token) {
    const TokenError& e = token->error();
    switch (e.kind) {
      case TokenError::Kind::Transient:
        VLOG_FIELDS(Level::Warn, kTarget,
                    VLOG_FIELD_LIST(field("error", velto_log::escape_control(e.text()))),
                    "tradovate: transient token failure, will retry");
        co_return transport(e.text());
      case TokenError::Kind::Penalty:
        co_return SessionEnd{SessionEnd::Kind::PenaltyWait, {}, e.wait};
      case TokenError::Kind::Terminal:
        VLOG_FIELDS(Level::Error, kTarget,
                    VLOG_FIELD_LIST(field("error", velto_log::escape_control(e.text()))),
                    "tradovate: could not obtain an access token");
        co_return auth_class(e.text());
    }
  }
  const std::string access_token = std::move(**token);
  VLOG_FIELDS(Level::Info, kTarget, VLOG_FIELD_LIST(field("token_len", access_token.size())),
              "tradovate: access token acquired");

  socket::Options options{L.services.extra_ca_file, socket::Options{}.read_limit, t.close_limit};
  ConnectWait connect =
      co_await connect_or_stop(waker, L.stop, L.config.endpoints.ws_url, options, t.connect_limit);
  if (connect.kind == ConnectWait::Kind::Stop) co_return stop_requested();
  if (connect.kind == ConnectWait::Kind::Failed) {
    VLOG_FIELDS(Level::Warn, kTarget,
                VLOG_FIELD_LIST(field("error", velto_log::escape_control(connect.error)),
                                field("url", velto_log::escape_control(L.config.endpoints.ws_url))),
                "tradovate: websocket connect failed");
    co_return transport(std::move(connect.error));
  }
  std::shared_ptr<socket::WebSocket> ws = std::move(connect.socket);
  DropOnExit drop{ws};
  ws->inbound().wake(waker);

  // The open frame: the deadline stands from the connect.
  const PreOpenText seen = [](std::string_view text, const FrameError* error) {
    log_frame(Level::Debug, "rx (pre-open)", text, nullptr);
    if (error != nullptr) log_frame(Level::Warn, "tradovate: UNPARSED frame before open", text, error);
  };
  OpenWait opened = co_await open_or_stop(waker, L.stop, *ws, SteadyClock::now() + t.open_deadline, seen);
  switch (opened.kind) {
    case OpenWait::Kind::Open:
      break;
    case OpenWait::Kind::Stop:
      co_return stop_requested();
    case OpenWait::Kind::Late:
      co_return transport("no open frame within timeout");
    case OpenWait::Kind::Ended:
      co_return transport("socket ended before open");
    case OpenWait::Kind::Error:
      co_return transport(std::move(opened.error));
    case OpenWait::Kind::Close:
    case OpenWait::Kind::CloseFrame:
      co_return classify_disconnect(opened.reason);
  }

  auto sent = co_await send_or_stop(waker, L.stop, ws, frames::authorize_frame(kAuthorizeId, access_token));
  if (!sent) co_return stop_requested();
  if (!*sent) co_return transport("authorize send failed");
  sent = co_await send_or_stop(waker, L.stop, ws,
                               frames::request_frame("user/syncrequest", kSyncId,
                                                     frames::sync_request_body(frames::kSyncEntityTypes)));
  if (!sent) co_return stop_requested();
  if (!*sent) co_return transport("syncrequest send failed");

  VLOG_INFO(kTarget, "tradovate: socket open, authorize + syncrequest sent");
  Connected session(L, ws, waker);
  L.state.send(ConnectorState{ConnectorState::Kind::Connected, {}});
  L.reconnect.attempt = 0;
  co_return co_await session.loop();
}
#pragma GCC diagnostic pop

}  // namespace tradovate_connector::runtime
