#pragma once

// One start of the real program with its test bridge, and a socket on that bridge.

#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bridge_client.hpp"
#include "velto_json/value.hpp"
#include "velto_process.hpp"
#include "velto_testing/temp_dir.hpp"

namespace app_test {

// How many times a page has loaded in the program's logs under `data`.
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

// A socket on the bridge of the program that runs on `data` once it has written its bridge file;
// none when that has not come within `limit`.
inline std::unique_ptr<BridgeClient> connect_bridge(const std::filesystem::path& data,
                                                    std::chrono::seconds limit = std::chrono::seconds(60)) {
  const std::filesystem::path state_file = data / "test-bridge.json";
  std::optional<velto_json::Value> state;
  shell_test::pump_until(
      [&] {
        if (!std::filesystem::exists(state_file)) return false;
        auto parsed = velto_json::parse_value(velto_testing::read_file(state_file));
        if (parsed) state = std::move(*parsed);
        return state.has_value();
      },
      limit);
  if (!state) return nullptr;
  return std::make_unique<BridgeClient>(static_cast<std::uint16_t>(state->find("port")->as_unsigned()),
                                        state->find("token")->as_string());
}

// One start of the program with the test bridge, connected once the bridge is up.
struct Start {
  explicit Start(const std::filesystem::path& local_app_data,
                 std::vector<std::pair<std::string, std::string>> env = {}, std::string program = VELTO_APP)
      : data(without_bridge_file(local_app_data / "Velto")),
        loads_before(page_loads(data)),
        app(local_app_data, with_bridge(std::move(env)), std::move(program)) {
    bridge = connect_bridge(data);
    if (!bridge) throw std::runtime_error("no test bridge: " + logs(data / "logs"));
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
  std::unique_ptr<BridgeClient> bridge;
};

}  // namespace app_test
