#pragma once

// The Tradovate connector follows recording: it starts from the stored link settings and tokens
// and the local API's endpoint file when recording starts, and is asked to stop when recording
// stops or the user disconnects Tradovate. One connector slot per process; tradovate_status reads
// the running connector's state through it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "tradovate/link_settings.hpp"
#include "tradovate/token_provider.hpp"
#include "tradovate_connector/runtime/connector.hpp"
#include "tradovate_connector/runtime/timings.hpp"
#include "tradovate_connector/types.hpp"

namespace shell::runtime {
class AsyncRuntime;
}

namespace app::tradovate {

using tradovate_connector::ConnectorState;

// The build's endpoints of an environment. Test builds take a row of the JSON file that
// VELTO_TRADOVATE_ENDPOINTS names when it is set: {"demo":{"rest":..,"ws":..,"md":..},"live":..,
// "staging":..}; a file that cannot be used gives the build's, with a warning.
tradovate_connector::Endpoints configured_endpoints(tradovate_connector::Environment env);
// Authorities the connector trusts besides its built-in roots: test builds' VELTO_TRADOVATE_CA_FILE
// when set, else the bridge's.
std::optional<std::filesystem::path> connector_extra_ca_file();

struct LifecycleConfig {
  // Where the connector's tasks run (the application's async runtime).
  boost::asio::any_io_executor tasks;
  // The local API's data root: its endpoint file is read there at every start.
  std::filesystem::path data_root;
  // Where the connector's HTTP requests and the token refresh block: the runtime's blocking pool,
  // never `tasks`, whose threads carry the session's heartbeats.
  boost::asio::any_io_executor blocking{};
  // The endpoints of an environment; configured_endpoints when empty.
  std::function<tradovate_connector::Endpoints(tradovate_connector::Environment)> endpoints{};
  tradovate_connector::runtime::Timings timings{};
  std::optional<std::filesystem::path> extra_ca_file = connector_extra_ca_file();
  TokenProviderConfig tokens{};
};

class ConnectorSlot {
 public:
  // Until configured (and after a configuration without `tasks` or `blocking`), a start of
  // recording starts nothing.
  void configure(LifecycleConfig config);

  // Blocks the caller for the credential-store and endpoint-file reads of a start; a stop does
  // not wait for the connector to wind down.
  void recording_changed(bool started);
  // Stops the running connector; like a stop of recording, it also wins over a start still
  // reading its inputs.
  void disconnect();

  // Idle when no connector runs.
  ConnectorState state() const;
  // None when no connector runs or it reports nothing.
  std::optional<std::string> market_data_issue() const;

 private:
  void start();
  // Takes the held handle out and asks it to stop.
  void stop_locked();

  mutable std::mutex mu_;
  std::shared_ptr<const LifecycleConfig> config_;
  std::optional<tradovate_connector::runtime::ConnectorHandle> handle_;
  // Advanced by every stop and disconnect: a start that began before one stores nothing.
  std::uint64_t generation_ = 0;
};

// The process's slot. Never destroyed: a connector still held at exit is not woken after the
// runtime it runs on has gone.
extern ConnectorSlot& CONNECTOR;

void on_recording_changed(bool started);
ConnectorState status_state();
std::optional<std::string> status_market_data();

// The program's configuration: the connector's tasks on the runtime's threads, its requests on
// the runtime's blocking pool.
LifecycleConfig runtime_config(shell::runtime::AsyncRuntime& runtime, std::filesystem::path data_root);

// Configures CONNECTOR and hands back on_recording_changed, for the health tick's hook.
std::function<void(bool recording)> follow_recording(LifecycleConfig config);

}  // namespace app::tradovate
