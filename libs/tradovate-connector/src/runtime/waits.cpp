#include "tradovate_connector/runtime/waits.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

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
  asio::co_spawn(here, fetch_token(std::move(tokens), std::move(tx)),
                 asio::detached);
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

}  // namespace tradovate_connector::runtime
