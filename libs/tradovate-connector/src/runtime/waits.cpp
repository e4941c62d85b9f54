#include "tradovate_connector/runtime/waits.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "tradovate_connector/frames/frames.hpp"
#include "tradovate_connector/runtime/select.hpp"

namespace tradovate_connector::runtime {

namespace {

namespace asio = boost::asio;
using ConnectResult = velto_base::Result<std::unique_ptr<socket::WebSocket>>;

// Runs apart from the session, so that a stop need not wait for the token source.
asio::awaitable<void> fetch_token(std::shared_ptr<TokenSource> tokens, QueueSender<TokenAnswer> out) {
  out.send(co_await tokens->access_token());
}

}  // namespace

asio::awaitable<std::optional<TokenAnswer>> token_or_stop(std::shared_ptr<Waker> waker,
                                                          WatchReceiver<bool>& stop,
                                                          std::shared_ptr<TokenSource> tokens) {
  auto [tx, rx] = make_queue<TokenAnswer>();
  rx.wake(waker);
  // Apart from the co_spawn call: g++ 12 destroys the temporaries of an expression holding a
  // co_await twice.
  auto here = co_await asio::this_coro::executor;
  asio::co_spawn(here, fetch_token(std::move(tokens), std::move(tx)), asio::detached);
  using Turn = std::optional<TokenAnswer>;  // none: the stop
  co_return co_await select<Turn>(
      *waker, std::nullopt,
      [&]() -> std::optional<Turn> {
        if (stop.poll()) return Turn{};
        return std::nullopt;
      },
      [&]() -> std::optional<Turn> {
        if (auto answer = rx.try_receive()) return Turn{std::move(*answer)};
        // A token source that failed without an answer.
        if (rx.drained())
          return Turn{std::unexpected(
              TokenError{TokenError::Kind::Transient, "the token source gave no answer", {}})};
        return std::nullopt;
      });
}

asio::awaitable<ConnectWait> connect_or_stop(std::shared_ptr<Waker> waker, WatchReceiver<bool>& stop,
                                             std::string url, socket::Options options,
                                             std::chrono::nanoseconds limit) {
  auto attempt = socket::open_websocket(co_await asio::this_coro::executor, url, std::move(options));
  if (!attempt) co_return ConnectWait{ConnectWait::Kind::Failed, nullptr, attempt.error().message()};
  auto& result = (*attempt)->result();
  result.wake(waker);
  const TimePoint deadline = std::chrono::steady_clock::now() + limit;
  ConnectWait out = co_await select<ConnectWait>(
      *waker, deadline,
      [&]() -> std::optional<ConnectWait> {
        if (stop.poll()) return ConnectWait{};
        return std::nullopt;
      },
      [&]() -> std::optional<ConnectWait> {
        if (std::chrono::steady_clock::now() < deadline) return std::nullopt;
        return ConnectWait{ConnectWait::Kind::Failed, nullptr, "websocket connect timed out"};
      },
      [&]() -> std::optional<ConnectWait> {
        std::optional<ConnectResult> done = result.try_receive();
        if (!done) return std::nullopt;
        if (!*done) return ConnectWait{ConnectWait::Kind::Failed, nullptr, done->error().message()};
        return ConnectWait{ConnectWait::Kind::Connected, std::move(**done), {}};
      });
  co_return out;  // an attempt still under way is abandoned here
}

std::optional<socket::Inbound> next_inbound(socket::WebSocket& ws) {
  using socket::Inbound;
  if (auto item = ws.inbound().try_receive()) return item;
  if (ws.inbound().drained()) return Inbound{Inbound::Kind::Ended, {}, std::nullopt};
  return std::nullopt;
}

asio::awaitable<OpenWait> open_or_stop(std::shared_ptr<Waker> waker, WatchReceiver<bool>& stop,
                                       socket::WebSocket& ws, TimePoint open_by, const PreOpenText& seen) {
  using socket::Inbound;
  for (;;) {
    struct Turn {
      enum class Kind : std::uint8_t { Stop, Late, Item } kind;
      Inbound item;
    };
    Turn turn = co_await select<Turn>(
        *waker, open_by,
        [&]() -> std::optional<Turn> {
          if (stop.poll()) return Turn{Turn::Kind::Stop, {}};
          return std::nullopt;
        },
        [&]() -> std::optional<Turn> {
          if (std::chrono::steady_clock::now() < open_by) return std::nullopt;
          return Turn{Turn::Kind::Late, {}};
        },
        [&]() -> std::optional<Turn> {
          auto item = next_inbound(ws);
          if (!item) return std::nullopt;
          return Turn{Turn::Kind::Item, std::move(*item)};
        });
    if (turn.kind == Turn::Kind::Stop) co_return OpenWait{};
    if (turn.kind == Turn::Kind::Late) co_return OpenWait{OpenWait::Kind::Late, {}, {}};
    Inbound& in = turn.item;
    switch (in.kind) {
      case Inbound::Kind::Ended:
        co_return OpenWait{OpenWait::Kind::Ended, {}, {}};
      case Inbound::Kind::Error:
        co_return OpenWait{OpenWait::Kind::Error, std::move(in.data), {}};
      case Inbound::Kind::Close:
        co_return OpenWait{OpenWait::Kind::Close, {}, std::move(in.close_reason)};
      case Inbound::Kind::Binary:
      case Inbound::Kind::Ping:
      case Inbound::Kind::Pong:
        continue;
      case Inbound::Kind::Text:
        break;
    }
    auto frame = frames::parse_frame(in.data);
    if (seen) seen(in.data, frame ? nullptr : &frame.error());
    if (!frame) continue;
    if (frame->kind == ServerFrame::Kind::Close)
      co_return OpenWait{OpenWait::Kind::CloseFrame, {}, std::move(frame->reason)};
    if (frame->kind == ServerFrame::Kind::Open) co_return OpenWait{OpenWait::Kind::Open, {}, {}};
  }
}

}  // namespace tradovate_connector::runtime
