#pragma once

// The short-lived listener on 127.0.0.1 that catches the product sign-in's browser callback:
// every request gets a small page for the user; the first one that carries the expected state
// goes to the page as the event "oauth-callback", and the listener closes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "velto_base/error.hpp"

namespace app::oauth_loopback {

inline constexpr std::uint16_t kPorts[] = {52141, 52142, 52143};
inline constexpr std::string_view kNoFreePort = "no free loopback port (52141-52143)";
inline constexpr std::string_view kCallbackEvent = "oauth-callback";
inline constexpr std::size_t kReadLimit = 8192;

struct OauthCallback {
  std::optional<std::string> code;
  std::optional<std::string> state;
  std::optional<std::string> error;
  std::optional<std::string> error_code;
  std::optional<std::string> error_description;
  friend bool operator==(const OauthCallback&, const OauthCallback&) = default;
};
// {"code":..,"state":..,"error":..,"errorCode":..,"errorDescription":..}, every key present.
std::string to_json(const OauthCallback& callback);

struct LoopbackStart {
  std::uint16_t port = 0;
  std::string state;
};
// {"port":52141,"state":".."}
std::string to_json(const LoopbackStart& start);

// The second white-space separated piece of the request's first line.
std::optional<std::string> request_target(std::string_view request);
OauthCallback parse_query(const std::optional<std::string>& target);
std::string render_page(const OauthCallback& callback, std::string_view expected_state);
// The whole HTTP answer that carries `page`.
std::string http_answer(std::string_view page);
// Whether the listener hands the callback on and closes: only with the expected state, error
// callbacks included, so no other page can end a sign-in.
bool accepted(const OauthCallback& callback, std::string_view expected_state);

struct ListenerConfig {
  std::chrono::milliseconds deadline{600'000};  // from the listener's start
  std::chrono::milliseconds read_limit{5'000};  // per connection, for its first line
  // Sends an event to the page of every web view.
  std::function<void(std::string_view event, std::string_view payload_json)> emit;
};

// Binds the first free port of `ports` on 127.0.0.1 (0 lets the system choose) and starts the
// listener on `executor` with a fresh state.
velto_base::Result<LoopbackStart> start(boost::asio::any_io_executor executor, ListenerConfig config,
                                        std::span<const std::uint16_t> ports = kPorts);

// Closes every running listener (at the program's exit): nothing more is accepted or sent.
void close_all();
// Listeners still running.
std::size_t running();

}  // namespace app::oauth_loopback
