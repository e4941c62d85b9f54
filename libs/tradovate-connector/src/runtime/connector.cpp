#include "tradovate_connector/runtime/connector.hpp"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "tradovate_connector/runtime/supervisor.hpp"
#include "velto_log/log.hpp"

namespace tradovate_connector::runtime {

ConnectorHandle::ConnectorHandle(WatchSender<bool> stop, WatchReceiver<ConnectorState> state,
                                 WatchReceiver<std::optional<std::string>> md_issue)
    : stop_(std::move(stop)), state_(std::move(state)), md_issue_(std::move(md_issue)) {}

void ConnectorHandle::stop() {
  stop_.send(true);
}

ConnectorState ConnectorHandle::state() const {
  return state_.current();
}

std::optional<std::string> ConnectorHandle::market_data_issue() const {
  return md_issue_.current();
}

ConnectorHandle spawn(ConnectorConfig config, std::shared_ptr<TokenSource> tokens, Services services) {
  WatchSender<ConnectorState> state(ConnectorState{ConnectorState::Kind::Idle, {}});
  WatchSender<bool> stop(false);
  WatchSender<std::optional<std::string>> md_issue(std::nullopt);
  auto stop_rx = stop.subscribe();
  ConnectorHandle handle(std::move(stop), state.subscribe(), md_issue.subscribe());
  auto strand = boost::asio::make_strand(services.tasks);
  boost::asio::co_spawn(strand,
                        run(std::move(config), std::move(tokens), std::move(state), std::move(md_issue),
                            std::move(stop_rx), std::move(services)),
                        [](const std::exception_ptr& failure) {
                          if (!failure) return;
                          try {
                            std::rethrow_exception(failure);
                          } catch (const std::exception& e) {
                            VLOG_ERROR("tradovate_connector::runtime", "tradovate: connector task failed: {}",
                                       e.what());
                          } catch (...) {
                            VLOG_ERROR("tradovate_connector::runtime", "tradovate: connector task failed");
                          }
                        });
  return handle;
}

}  // namespace tradovate_connector::runtime
