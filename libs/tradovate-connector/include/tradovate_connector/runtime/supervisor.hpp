#pragma once

// The connector's top task: the delivery and market-data tasks beside it, one trading session
// after another, the back-off between them and the give-up after repeated sign-outs. Logs go to
// "tradovate_connector::runtime".

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tradovate_connector/runtime/channels.hpp"
#include "tradovate_connector/runtime/services.hpp"
#include "tradovate_connector/types.hpp"

namespace tradovate_connector::runtime {

inline constexpr std::string_view kStoppedText =
    "Stopped: repeated sign-outs — another Tradovate session may be taking over. Close Tradovate on your "
    "other devices, then start recording again.";

// Publishes Connecting before each session and Disconnected or Stopped at the end; returns once
// its child tasks have ended or been aborted.
boost::asio::awaitable<void> run(ConnectorConfig config, std::shared_ptr<TokenSource> tokens,
                                 WatchSender<ConnectorState> state,
                                 WatchSender<std::optional<std::string>> md_issue, WatchReceiver<bool> stop,
                                 Services services);

// AuthClass when the lower-cased reason holds "auth", "unauthorized", "evict", "denied" or
// "forbidden", else Transport; the reason is carried as given (none: the empty text).
SessionEnd classify_disconnect(std::optional<std::string_view> reason);

// min(2^attempt, 10) units times a jitter in [0.75, 1) from the wall clock's sub-second
// nanoseconds; advances attempt (saturating).
std::chrono::nanoseconds reconnect_delay(ReconnectState& state,
                                         std::chrono::system_clock::time_point wall_now,
                                         std::chrono::nanoseconds unit = std::chrono::seconds(1));

// Counts an auth-class end at `now`: none (give up) when it is the third within the window,
// otherwise the reconnect delay.
std::optional<std::chrono::nanoseconds> note_auth_disconnect(
    ReconnectState& state, std::chrono::steady_clock::time_point now,
    std::chrono::system_clock::time_point wall_now, std::chrono::nanoseconds unit = std::chrono::seconds(1),
    std::chrono::nanoseconds window = std::chrono::seconds(300));

}  // namespace tradovate_connector::runtime
