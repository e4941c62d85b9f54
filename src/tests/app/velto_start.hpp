#pragma once

// One start of the real program with its test bridge, and a socket on that bridge that calls
// commands as the page would and keeps the events the program sends.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>

#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "velto_json/value.hpp"
#include "velto_process.hpp"
#include "velto_testing/temp_dir.hpp"

namespace app_test {

class Bridge {
 public:
  Bridge(std::uint16_t port, const std::string& token) {
    const std::string host = "127.0.0.1:" + std::to_string(port);
    boost::beast::get_lowest_layer(ws_).connect(
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), port));
    ws_.set_option(
        boost::beast::websocket::stream_base::decorator([&](boost::beast::websocket::request_type& req) {
          req.set(boost::beast::http::field::origin, "http://" + host);
          req.set(boost::beast::http::field::cookie, "velto_bridge=" + token);
        }));
    ws_.handshake(host, "/__bridge");
  }

  // The answer's JSON text, or "error: " and the failure's text; "read failed: …" when the
  // program answered nothing within `limit`.
  std::string call(const std::string& cmd, const std::string& args_json = "{}",
                   std::chrono::seconds limit = std::chrono::seconds(20)) {
    const int id = ++last_id_;
    ws_.text(true);
    ws_.write(boost::asio::buffer(R"({"id":)" + std::to_string(id) + R"(,"cmd":")" + cmd + R"(","args":)" +
                                  args_json + "}"));
    for (;;) {
      boost::beast::get_lowest_layer(ws_).expires_after(limit);
      boost::beast::flat_buffer buffer;
      boost::beast::error_code ec;
      ws_.read(buffer, ec);
      if (ec) return "read failed: " + ec.message();
      auto frame = velto_json::parse_value(boost::beast::buffers_to_string(buffer.data()));
      if (!frame) return "unreadable frame";
      if (const auto* event = frame->find("event"); event != nullptr && event->is_string()) {
        const auto* payload = frame->find("payload");
        events.emplace_back(event->as_string(),
                            payload != nullptr && payload->is_string() ? payload->as_string() : "");
        continue;
      }
      const auto* got = frame->find("id");
      if (got == nullptr || *got != velto_json::Value(id)) continue;  // another call
      if (const auto* result = frame->find("result")) return result->as_string();
      if (const auto* error = frame->find("error")) return "error: " + error->as_string();
      return "neither result nor error";
    }
  }

  // The events seen so far while waiting for answers: name and payload JSON.
  std::vector<std::pair<std::string, std::string>> events;

 private:
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_{io_};
  int last_id_ = 0;
};

inline std::size_t page_loads(const std::filesystem::path& data) {
  const auto all = logs(data / "logs");
  std::size_t n = 0;
  for (auto at = all.find("page: loaded"); at != std::string::npos; at = all.find("page: loaded", at + 1))
    ++n;
  return n;
}

// The data folder, without the bridge file an earlier start left: the new one is this start's.
inline std::filesystem::path without_bridge_file(std::filesystem::path data) {
  std::filesystem::remove(data / "test-bridge.json");
  return data;
}

// One start of the program with the test bridge, connected once the bridge is up.
struct Start {
  explicit Start(const std::filesystem::path& local_app_data,
                 std::vector<std::pair<std::string, std::string>> env = {}, std::string program = VELTO_APP)
      : data(without_bridge_file(local_app_data / "Velto")),
        loads_before(page_loads(data)),
        app(local_app_data, with_bridge(std::move(env)), std::move(program)) {
    using namespace std::chrono_literals;
    const std::filesystem::path state_file = data / "test-bridge.json";
    std::optional<velto_json::Value> state;
    shell_test::pump_until(
        [&] {
          if (!std::filesystem::exists(state_file)) return false;
          auto parsed = velto_json::parse_value(velto_testing::read_file(state_file));
          if (parsed) state = std::move(*parsed);
          return state.has_value();
        },
        60s);
    if (!state) throw std::runtime_error("no test bridge: " + logs(data / "logs"));
    bridge = std::make_unique<Bridge>(static_cast<std::uint16_t>(state->find("port")->as_unsigned()),
                                      state->find("token")->as_string());
  }
  // Once the page is up and the signal is the program's: the orderly quit (interrupt), which
  // marks the run clean, or a fault.
  bool page_up() {
    using namespace std::chrono_literals;
    return shell_test::pump_until([&] { return page_loads(data) > loads_before; }, 90s);
  }
  int quit() {
    bridge.reset();
    if (!page_up()) return -3;
    app.send_signal(SIGINT);
    return app.wait_exit().value_or(-2);
  }
  int kill() {
    bridge.reset();
    app.send_signal(SIGKILL);
    return app.wait_exit().value_or(-2);
  }

  static std::vector<std::pair<std::string, std::string>> with_bridge(
      std::vector<std::pair<std::string, std::string>> env) {
    env.emplace_back("VELTO_TEST_BRIDGE", "1");
    return env;
  }

  std::filesystem::path data;
  std::size_t loads_before;
  VeltoProcess app;
  std::unique_ptr<Bridge> bridge;
};

}  // namespace app_test
