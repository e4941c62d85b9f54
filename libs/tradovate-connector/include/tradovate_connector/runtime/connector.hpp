#pragma once

// The connector's face towards the application: spawn starts it and hands back the handle.

#include <memory>
#include <optional>
#include <string>

#include "tradovate_connector/runtime/channels.hpp"
#include "tradovate_connector/runtime/services.hpp"
#include "tradovate_connector/types.hpp"

namespace tradovate_connector::runtime {

// Holds the connector's stop flag and readers of its state and market-data issue. The run task
// is not held: it ends by itself after a final state. Dropping the handle acts as a stop. Every
// operation may be called from any thread.
class ConnectorHandle {
 public:
  ConnectorHandle(WatchSender<bool> stop, WatchReceiver<ConnectorState> state,
                  WatchReceiver<std::optional<std::string>> md_issue);

  // Asks the connector to stop; harmless when repeated or after the end.
  void stop();
  ConnectorState state() const;
  // None until market data is reported unavailable for this run; then that text, for good.
  std::optional<std::string> market_data_issue() const;

 private:
  WatchSender<bool> stop_;
  WatchReceiver<ConnectorState> state_;
  WatchReceiver<std::optional<std::string>> md_issue_;
};

// Starts the run task detached on a strand of services.tasks and returns at once; cannot fail.
ConnectorHandle spawn(ConnectorConfig config, std::shared_ptr<TokenSource> tokens, Services services);

}  // namespace tradovate_connector::runtime
