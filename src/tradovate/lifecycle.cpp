#include "tradovate/lifecycle.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "qz_core/sidecar/endpoint.hpp"
#include "shell/runtime/runtime.hpp"
#include "tradovate/tokens.hpp"
#include "tradovate_connector/runtime/endpoints.hpp"
#include "velto_json/value.hpp"
#include "velto_log/log.hpp"

namespace app::tradovate {

namespace runtime = tradovate_connector::runtime;

namespace {
constexpr const char* kLogTarget = "app_lib::tradovate";

#if VELTO_TEST_KIT
std::optional<tradovate_connector::Endpoints> endpoints_from_file(const std::filesystem::path& file,
                                                                  tradovate_connector::Environment env) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  auto doc = velto_json::parse_value(text.str());
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto* row = doc->find(tradovate_connector::environment_text(env));
  if (row == nullptr || !row->is_object()) return std::nullopt;
  tradovate_connector::Endpoints out;
  const std::pair<const char*, std::string*> members[] = {
      {"rest", &out.rest_url}, {"ws", &out.ws_url}, {"md", &out.md_ws_url}};
  for (const auto& [key, into] : members) {
    const auto* v = row->find(key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    *into = v->as_string();
  }
  return out;
}
#endif
}  // namespace

tradovate_connector::Endpoints configured_endpoints(tradovate_connector::Environment env) {
#if VELTO_TEST_KIT
  if (const char* file = std::getenv("VELTO_TRADOVATE_ENDPOINTS")) {
    if (auto row = endpoints_from_file(file, env)) return *row;
    VLOG_WARN(kLogTarget,
              "tradovate: VELTO_TRADOVATE_ENDPOINTS ({}) has no usable row for {}; using the built-in "
              "endpoints",
              file, tradovate_connector::environment_text(env));
  }
#endif
  return runtime::endpoints_for(env);
}

std::optional<std::filesystem::path> connector_extra_ca_file() {
#if VELTO_TEST_KIT
  if (const char* file = std::getenv("VELTO_TRADOVATE_CA_FILE"); file != nullptr && *file != '\0')
    return std::filesystem::path(file);
#endif
  return bridge_extra_ca_file();
}

ConnectorSlot& CONNECTOR = *new ConnectorSlot;

void ConnectorSlot::configure(LifecycleConfig config) {
  if (!config.tasks || !config.blocking) {
    std::lock_guard lock(mu_);
    config_.reset();
    return;
  }
  if (!config.endpoints) config.endpoints = configured_endpoints;
  std::lock_guard lock(mu_);
  config_ = std::make_shared<const LifecycleConfig>(std::move(config));
}

void ConnectorSlot::recording_changed(bool started) {
  if (started) {
    start();
    return;
  }
  std::lock_guard lock(mu_);
  ++generation_;
  if (!handle_) return;
  VLOG_INFO(kLogTarget, "tradovate: recording stopped — releasing the Tradovate session");
  stop_locked();
}

void ConnectorSlot::disconnect() {
  std::lock_guard lock(mu_);
  ++generation_;
  if (!handle_) return;
  VLOG_INFO(kLogTarget, "tradovate: disconnected — releasing the Tradovate session");
  stop_locked();
}

void ConnectorSlot::stop_locked() {
  auto handle = std::move(*handle_);
  handle_.reset();
  handle.stop();
}

void ConnectorSlot::start() {
  std::shared_ptr<const LifecycleConfig> config;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    config = config_;
    generation = generation_;
  }
  if (!config) return;

  // A store that cannot be read counts as nothing stored.
  auto stored = load_settings();
  TradovateSettings settings = resolve_environment(stored ? std::move(*stored) : TradovateSettings{});
  if (!settings.enabled || settings.accounts.empty()) return;

  auto tokens = load_tokens();
  if (!tokens) {
    VLOG_WARN(kLogTarget, "tradovate: no stored OAuth tokens — connect Tradovate on the Integrations tab");
    VLOG_WARN(kLogTarget, "tradovate: enabled with accounts selected but no credentials stored");
    return;
  }
  VLOG_FIELDS(
      velto_log::Level::Info, kLogTarget,
      VLOG_FIELD_LIST(velto_log::field("has_refresh_token", tokens->refresh_token.has_value()),
                      velto_log::field("expires_at", tokens->expires_at ? fmt::to_string(*tokens->expires_at)
                                                                        : std::string("None"))),
      "tradovate: loaded stored OAuth tokens");
  auto provider = new_token_provider(std::move(*tokens), config->blocking, config->tokens);

  // Read afresh: the local API may have moved to another port since the last recording.
  auto endpoint = qz_core::sidecar::read_endpoint(config->data_root);
  if (!endpoint) {
    VLOG_WARN(kLogTarget, "tradovate: could not read the local ingest endpoint");
    return;
  }

  tradovate_connector::ConnectorConfig connector;
  connector.environment = settings.environment;
  connector.endpoints = config->endpoints(connector.environment);
  connector.accounts = settings.accounts;
  connector.ingest_url = std::move(endpoint->base_url);
  connector.ingest_token = std::move(endpoint->token);
  {
    // Recording stopped (or Tradovate was disconnected) while the inputs were read.
    std::lock_guard lock(mu_);
    if (generation_ != generation) return;
  }
  VLOG_FIELDS(velto_log::Level::Info, kLogTarget,
              VLOG_FIELD_LIST(velto_log::field("accounts", connector.accounts.size())),
              "tradovate: recording started — connecting");
  auto handle = runtime::spawn(
      std::move(connector), std::move(provider),
      runtime::Services{config->tasks, config->blocking, config->timings, config->extra_ca_file});

  std::lock_guard lock(mu_);
  if (generation_ != generation) {
    // A stop overtook this start: the connector it started ends at once.
    handle.stop();
    return;
  }
  // A connector still held (two starts without a stop) is let go: it ends as on a stop.
  handle_.reset();
  handle_.emplace(std::move(handle));
}

ConnectorState ConnectorSlot::state() const {
  std::lock_guard lock(mu_);
  return handle_ ? handle_->state() : ConnectorState{};
}

std::optional<std::string> ConnectorSlot::market_data_issue() const {
  std::lock_guard lock(mu_);
  return handle_ ? handle_->market_data_issue() : std::nullopt;
}

void on_recording_changed(bool started) {
  CONNECTOR.recording_changed(started);
}

ConnectorState status_state() {
  return CONNECTOR.state();
}

std::optional<std::string> status_market_data() {
  return CONNECTOR.market_data_issue();
}

LifecycleConfig runtime_config(shell::runtime::AsyncRuntime& runtime, std::filesystem::path data_root) {
  return {.tasks = runtime.executor(), .data_root = std::move(data_root), .blocking = runtime.blocking()};
}

std::function<void(bool recording)> follow_recording(LifecycleConfig config) {
  CONNECTOR.configure(std::move(config));
  return on_recording_changed;
}

}  // namespace app::tradovate
